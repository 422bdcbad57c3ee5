// The tests on a client's first bytes. No I/O here.
#include "port/first_bytes.hpp"


#include <algorithm>
#include <string_view>

namespace vireo::port {

bool IsHTTP(std::span<const std::uint8_t> head) {
  static constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                  "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  const auto startsWith = [head](std::string_view name, bool lower) {
    if (head.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = lower ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
      if (head[i] != static_cast<std::uint8_t>(c)) return false;
    }
    return true;
  };
  return std::any_of(std::begin(kMethods), std::end(kMethods),
                     [&](std::string_view m) { return startsWith(m, false) || startsWith(m, true); });
}

bool IsSocks5(std::span<const std::uint8_t> head) {
  if (head.empty() || head[0] != 5) return false;
  if (head.size() == 1) return true;
  const std::size_t methods = head[1];
  if (methods < 1 || methods > 254) return false;
  // The rest of the greeting may still be on its way; a client may send its
  // request without waiting for the method selection.
  return head.size() <= methods + 2 || head[methods + 2] == 5;
}

}  // namespace vireo::port
