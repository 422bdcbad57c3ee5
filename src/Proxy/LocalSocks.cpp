/*
 * Turns the bytes of one SOCKS5 request into a Request with a printable destination, and builds
 * the binary replies sent back to the client. NewRequest gathers exactly one request before
 * handing it to ParseRequest, which relies on that: it takes the port from the last two bytes.
 * Everything here works on memory alone, with no I/O and no shared state.
 */
#include "Proxy/LocalSocks.hpp"

#include "lib/number.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdio>

namespace vireo::Proxy {
namespace {

constexpr std::string_view kVersionError = "sosck version supported";
constexpr std::string_view kTooShort = "request too short";
constexpr std::string_view kTooLong = "request too long";

constexpr std::uint8_t kAtypIPv4 = 1;
constexpr std::uint8_t kAtypName = 3;
constexpr std::uint8_t kAtypIPv6 = 4;

std::string IPv4Text(const std::uint8_t* b) {
  char out[16];
  std::snprintf(out, sizeof out, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return out;
}

// Splits "host:port" or "[host]:port"; both empty when it does not split.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = addr.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return {};
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return {};
  }
  return {host, addr.substr(colon + 1)};
}

}  // namespace

// An IPv4-mapped address comes out in dotted form, without colons, so ParseRequest puts no
// brackets round it.
std::string IPv6Text(const std::uint8_t (&b)[16]) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), b)) return IPv4Text(b + 12);

  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];
  // The longest run of two or more zero groups (the first of equals) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs; a lone zero group is printed as "0".
    if (j - i > best_len && j - i >= 2) { best = i; best_len = j - i; }
    i = j;
  }
  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i takes the last step past the run. For 2001:db8::1, best is 2 and
      // best_len 5, so i goes to 6 and then 7.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(hex, sizeof hex, "%x", groups[i]);
    out += hex;
  }
  return out;
}

std::pair<Request, lib::Error> ParseRequest(std::string_view received) {
  Request req;
  if (received.size() > kRequestArea) return {std::move(req), lib::Error(std::string(kTooLong))};
  // The request area: what arrived, then zero bytes.
  std::uint8_t area[kRequestArea] = {};
  std::copy(received.begin(), received.end(), area);
  const std::size_t n = received.size();

  req.ver = area[0];
  req.cmd = area[1];
  req.reserve = area[2];
  req.addressType = area[3];
  req.bytes = std::string(received);
  if (n >= 1 && req.ver != 5) return {std::move(req), lib::Error(std::string(kVersionError))};
  // These bounds keep the unsigned n - 2 and n - 7 below from wrapping round. Seven is four header
  // bytes, the length byte and two port bytes.
  if (n < 2 || (req.addressType == kAtypName && n < 7)) {
    return {std::move(req), lib::Error(std::string(kTooShort))};
  }

  switch (req.addressType) {
    case kAtypIPv4:
      req.dstHost = IPv4Text(area + 4);
      break;
    case kAtypName:
      // The name's length follows from n, not from the length byte in area[4]: a 10-byte request
      // holds a 3-byte name.
      req.dstHost.assign(reinterpret_cast<const char*>(area + 5), n - 2 - 5);
      break;
    case kAtypIPv6: {
      std::uint8_t v6[16];
      std::copy(area + 4, area + 20, v6);
      req.dstHost = IPv6Text(v6);
      break;
    }
    default:
      break;
  }
  req.dstPort = std::to_string((unsigned(area[n - 2]) << 8) | area[n - 1]);
  // Brackets keep the colons of an IPv6 host apart from the one before the port.
  req.dstAddr = req.dstHost.find(':') != std::string::npos ? "[" + req.dstHost + "]:" + req.dstPort
                                                           : req.dstHost + ":" + req.dstPort;
  return {std::move(req), lib::Error()};
}

std::string NewReply(std::uint8_t rep, std::string_view addr) {
  auto [host, port_text] = SplitHostPort(addr);
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(host), ec);

  std::string reply = {5, static_cast<char>(rep), 0};
  if (ec || ip.is_v4() || ip.to_v6().is_v4_mapped()) {
    reply.push_back(kAtypIPv4);
    auto v4 = ec ? boost::asio::ip::address_v4() : ip.is_v4() ? ip.to_v4()
                                                            : boost::asio::ip::make_address_v4(
                                                                  boost::asio::ip::v4_mapped, ip.to_v6());
    for (auto byte : v4.to_bytes()) reply.push_back(static_cast<char>(byte));
  } else {
    reply.push_back(kAtypIPv6);
    for (auto byte : ip.to_v6().to_bytes()) reply.push_back(static_cast<char>(byte));
  }
  // The cast keeps the low 16 bits, sent high byte first: 443 goes out as 01 BB.
  auto port = static_cast<std::uint16_t>(lib::ParseNumber(port_text));
  reply.push_back(static_cast<char>(port >> 8));
  reply.push_back(static_cast<char>(port & 0xff));
  return reply;
}

}  // namespace vireo::Proxy
