// The tests on a client's first bytes. No I/O here.
#include "port/first_bytes.hpp"

#include <algorithm>
#include <string_view>

namespace vireo::port {
namespace {

constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// How `head` stands against the method `name` (in upper or lower case) and
// the space after it.
FirstBytes AgainstMethod(std::span<const std::uint8_t> head, std::string_view name, bool lower) {
  const std::size_t whole = name.size() + 1;
  for (std::size_t i = 0; i < head.size() && i < whole; ++i) {
    const char want = i == name.size() ? ' ' : lower ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (head[i] != static_cast<std::uint8_t>(want)) return FirstBytes::kUnknown;
  }
  return head.size() >= whole ? FirstBytes::kHttp : FirstBytes::kUndecided;
}

bool IsSocks5(std::span<const std::uint8_t> head) {
  if (head[0] != 5) return false;
  if (head.size() == 1) return true;
  const std::size_t methods = head[1];
  if (methods < 1) return false;
  // The rest of the greeting may still be on its way; a client may send its
  // request without waiting for the method selection (a byte 5), or its
  // user name and password when it offered them (a byte 1).
  if (head.size() <= methods + 2) return true;
  const std::span<const std::uint8_t> offered = head.subspan(2, methods);
  const bool offersPassword = std::find(offered.begin(), offered.end(), 2) != offered.end();
  return head[methods + 2] == 5 || (head[methods + 2] == 1 && offersPassword);
}

}  // namespace

FirstBytes TellProtocol(std::span<const std::uint8_t> head) {
  if (head.empty()) return FirstBytes::kUndecided;
  if (head[0] == 5) return IsSocks5(head) ? FirstBytes::kSocks5 : FirstBytes::kUnknown;
  bool undecided = false;
  for (const std::string_view name : kMethods) {
    for (const bool lower : {false, true}) {
      const FirstBytes against = AgainstMethod(head, name, lower);
      if (against == FirstBytes::kHttp) return against;
      undecided = undecided || against == FirstBytes::kUndecided;
    }
  }
  return undecided ? FirstBytes::kUndecided : FirstBytes::kUnknown;
}

}  // namespace vireo::port
