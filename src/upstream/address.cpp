// SOCKS addresses and IP addresses in text form. No I/O here.
#include "upstream/address.hpp"

#include <array>

namespace vireo::upstream {

namespace asio = boost::asio;

std::optional<asio::ip::address> ParseIP(std::string_view host) {
  // A zone ("fe80::1%eth0") does not make an IP here; such a host is a name.
  if (host.empty() || host.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return ip;
}

std::string IPString(const asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4().to_string();
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();

  const auto b = v6.to_bytes();
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];

  // The longest run of two or more zero groups becomes "::"; the first one
  // wins a tie.
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i >= 2 && j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }

  std::string s;
  s.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      s += "::";
      i += bestLen - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    char hex[8];
    int n = std::snprintf(hex, sizeof hex, "%x", g[i]);
    s.append(hex, static_cast<std::size_t>(n));
  }
  return s;
}

std::string Addr::String() const {
  const std::string host = IP ? IPString(*IP) : Name;
  const bool bracket = host.find(':') != std::string::npos;
  return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(Port);
}

std::string String(const Addr* a) { return a ? a->String() : "<nil>"; }

}  // namespace vireo::upstream
