// Addresses in text form: host:port, IPs, the addresses of a dial failure. No I/O here.
#include "upstream/address.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <limits>

namespace vireo::upstream {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPortOutOfRange = "port number out of range ";

std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string s;
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  s.reserve(n);
  for (auto p : parts) s.append(p);
  return s;
}

}  // namespace

HostPort SplitHostPort(std::string_view hp) {
  auto fail = [hp](std::string_view why) {
    return HostPort{{}, {}, base::Error(Concat({"address ", hp, ": ", why}))};
  };
  constexpr auto npos = std::string_view::npos;

  const std::size_t i = hp.rfind(':');
  if (i == npos) return fail("missing port in address");

  std::string_view host;
  std::size_t j = 0, k = 0;
  if (hp.front() == '[') {
    const std::size_t end = hp.find(']');
    if (end == npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != i) {
      // Something stands between "]" and the last colon.
      return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != npos) return fail("too many colons in address");
  }
  if (hp.find('[', j) != npos) return fail("unexpected '[' in address");
  if (hp.find(']', k) != npos) return fail("unexpected ']' in address");
  return HostPort{host, hp.substr(i + 1), {}};
}

SplitResult ParseHostPort(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (hp.err) return SplitResult{{}, 0, std::move(hp.err)};

  // A decimal number with an optional sign, range-checked afterwards so that
  // "0", "-1" and "65536" are reported as the port text they were.
  std::string_view digits = hp.port;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return SplitResult{{}, 0, base::Error(Concat({"parsing port \"", hp.port, "\": invalid syntax"}))};
  }
  // The range is checked before each step, so that no number of digits wraps around.
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  std::uint64_t value = 0;
  for (char c : digits) {
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (kLimit - digit) / 10) {
      return SplitResult{{}, 0,
                         base::Error(Concat({"parsing port \"", hp.port, "\": value out of range"}))};
    }
    value = value * 10 + digit;
  }
  if (negative || value < 1 || value > 65535) {
    return SplitResult{{}, 0, base::Error(Concat({kPortOutOfRange, hp.port}))};
  }
  return SplitResult{hp.host, static_cast<int>(value), {}};
}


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

}  // namespace vireo::upstream
