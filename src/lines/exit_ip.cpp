// The exit IP an IP-information page reports.
#include "lines/exit_ip.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cctype>

namespace vireo::lines {
namespace {

std::optional<std::string> AddressIn(std::string_view text) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address.to_string();
}

std::optional<std::string> FromJson(std::string_view body) {
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(body, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const boost::json::value* ip = doc.as_object().if_contains("ip");
  if (ip == nullptr || !ip->is_string()) return std::nullopt;
  return AddressIn(std::string_view(ip->as_string()));
}

// The longest text form of an address (IPv6 with an IPv4 tail).
constexpr std::size_t kLongestLiteral = 45;

bool InLiteral(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == '.' || c == ':'; }

// The longest run of address characters at each place, shortened from the
// end until it reads as an address (a trailing '.' or ':' of prose).
std::optional<std::string> FirstLiteral(std::string_view body) {
  for (std::size_t i = 0; i < body.size();) {
    if (!InLiteral(body[i]) || (i > 0 && std::isalnum(static_cast<unsigned char>(body[i - 1])) != 0)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < body.size() && InLiteral(body[end])) ++end;
    // A run glued to a letter or digit beyond hex is part of a word.
    const bool glued = end < body.size() && std::isalnum(static_cast<unsigned char>(body[end])) != 0;
    if (!glued && end - i <= kLongestLiteral + 1) {
      for (std::size_t n = end - i; n >= 2; --n) {
        const std::string_view run = body.substr(i, n);
        if (run.find_first_of(".:") == std::string_view::npos) break;
        if (auto address = AddressIn(run)) return address;
      }
    }
    i = end;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ExitIpOf(std::string_view body) {
  if (auto ip = FromJson(body)) return ip;
  return FirstLiteral(body);
}

}  // namespace vireo::lines
