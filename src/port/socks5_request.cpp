// The local SOCKS5 request parser and the replies we send. No I/O here.
#include "port/socks5_request.hpp"

#include "base/number.hpp"
#include "upstream/address.hpp"

#include <boost/asio/ip/address.hpp>


namespace vireo::port {
namespace {

constexpr std::string_view kVersionError = "sosck version supported";
constexpr std::string_view kTooShort = "request too short";
constexpr std::string_view kTooLong = "request too long";
constexpr std::string_view kAddressType = "address type not supported";



// Splits "host:port" or "[host]:port"; both empty when it does not split.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view addr) {
  // The last colon ends the host, so an IPv6 literal keeps its own: "[::1]:80" splits into "::1"
  // and "80".
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = addr.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return {};
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // An unbracketed host with colons is refused, since "::1:80" does not show where the address
    // ends.
    return {};
  }
  return {host, addr.substr(colon + 1)};
}

}  // namespace


RequestSize MeasureRequest(std::string_view received) {
  // Goes through uint8_t because char may be signed; a length byte of 200 would otherwise turn
  // negative and then into a huge size.
  const auto byte = [received](std::size_t i) { return static_cast<std::uint8_t>(received[i]); };
  // Checked from the first byte on, so a wrong version fails without waiting for the address type.
  if (!received.empty() && byte(0) != 5) return {0, base::Error(std::string(kVersionError))};
  if (received.size() < 4) return {4, {}};
  switch (byte(3)) {
    case kAtypIPv4: return {4 + 4 + 2, {}};
    case kAtypIPv6: return {4 + 16 + 2, {}};
    case kAtypName:
      if (received.size() < 5) return {5, {}};
      // The 5 counts the length byte itself: an 11-byte name makes 5 + 11 + 2 = 18.
      return {5 + std::size_t{byte(4)} + 2, {}};
    default: return {0, base::Error(std::string(kAddressType))};
  }
}

std::pair<Request, base::Error> ParseRequest(std::string_view received) {
  Request req;
  // Must come before the copy below, which has no bound of its own.
  if (received.size() > kRequestArea) return {std::move(req), base::Error(std::string(kTooLong))};
  // The request area: what arrived, then zero bytes.
  std::uint8_t area[kRequestArea] = {};
  std::copy(received.begin(), received.end(), area);
  const std::size_t n = received.size();

  req.ver = area[0];
  req.cmd = area[1];
  req.reserve = area[2];
  req.addressType = area[3];
  req.bytes = std::string(received);
  if (n >= 1 && req.ver != 5) return {std::move(req), base::Error(std::string(kVersionError))};
  // These minimums keep the unsigned arithmetic below from wrapping: the port reads area[n - 2],
  // and the name length is n - 2 - 5. At n = 7 the name is empty.
  if (n < 2 || (req.addressType == kAtypName && n < 7)) {
    return {std::move(req), base::Error(std::string(kTooShort))};
  }

  switch (req.addressType) {
    case kAtypIPv4: {
      boost::asio::ip::address_v4::bytes_type v4;
      std::copy(area + 4, area + 8, v4.begin());
      req.dstHost = upstream::IPString(boost::asio::ip::address_v4(v4));
      break;
    }
    case kAtypName:
      req.dstHost.assign(reinterpret_cast<const char*>(area + 5), n - 2 - 5);
      break;
    case kAtypIPv6: {
      boost::asio::ip::address_v6::bytes_type v6;
      std::copy(area + 4, area + 20, v6.begin());
      req.dstHost = upstream::IPString(boost::asio::ip::address_v6(v6));
      break;
    }
    // An unknown type is no error here: the host stays empty and dstAddr becomes ":" plus the
    // port, so the caller has to look at addressType.
    default:
      break;
  }
  // High byte first: 01 BB gives "443".
  req.dstPort = std::to_string((unsigned(area[n - 2]) << 8) | area[n - 1]);
  req.dstAddr = req.dstHost.find(':') != std::string::npos ? "[" + req.dstHost + "]:" + req.dstPort
                                                           : req.dstHost + ":" + req.dstPort;
  return {std::move(req), base::Error()};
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
  auto port = static_cast<std::uint16_t>(base::ParseNumber(port_text));
  reply.push_back(static_cast<char>(port >> 8));
  reply.push_back(static_cast<char>(port & 0xff));
  return reply;
}

}  // namespace vireo::port
