// The local SOCKS5 request parser and the replies we send. No I/O here.
#include "port/socks5_request.hpp"

#include "base/number.hpp"
#include "port/refusals.hpp"
#include "upstream/address.hpp"
#include "upstream/socks5_wire.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <span>

namespace vireo::port {
namespace {

namespace socks5 = upstream::socks5;

}  // namespace

RequestSize MeasureRequest(std::string_view received) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(received.data()), received.size());
  if (!bytes.empty() && bytes[0] != socks5::kVersion) return {0, base::Error(std::string(kSocksVersionError))};
  const std::size_t length = socks5::MessageLength(bytes);
  if (length == 0) return {0, base::Error(std::string(kAddressTypeUnsupported))};
  return {length, {}};
}

std::pair<Request, base::Error> ParseRequest(std::string_view received) {
  Request req;
  if (received.size() > kRequestArea) return {std::move(req), base::Error(std::string(kRequestTooLong))};
  // The request area: what arrived, then zero bytes.
  std::uint8_t area[kRequestArea] = {};
  std::copy(received.begin(), received.end(), area);
  const std::size_t n = received.size();

  req.ver = area[0];
  req.cmd = area[1];
  req.reserve = area[2];
  req.addressType = area[3];
  req.bytes = std::string(received);
  if (n >= 1 && req.ver != socks5::kVersion) return {std::move(req), base::Error(std::string(kSocksVersionError))};
  if (n < 2 || (req.addressType == socks5::kAtypName && n < 7)) {
    return {std::move(req), base::Error(std::string(kRequestTooShort))};
  }

  switch (req.addressType) {
    case socks5::kAtypIPv4: {
      boost::asio::ip::address_v4::bytes_type v4;
      std::copy(area + 4, area + 8, v4.begin());
      req.dstHost = upstream::IPString(boost::asio::ip::address_v4(v4));
      break;
    }
    case socks5::kAtypName:
      req.dstHost.assign(reinterpret_cast<const char*>(area + 5), n - 2 - 5);
      break;
    case socks5::kAtypIPv6: {
      boost::asio::ip::address_v6::bytes_type v6;
      std::copy(area + 4, area + 20, v6.begin());
      req.dstHost = upstream::IPString(boost::asio::ip::address_v6(v6));
      break;
    }
    default:
      break;
  }
  req.dstPort = std::to_string((unsigned(area[n - 2]) << 8) | area[n - 1]);
  req.dstAddr = req.dstHost.find(':') != std::string::npos ? "[" + req.dstHost + "]:" + req.dstPort
                                                           : req.dstHost + ":" + req.dstPort;
  return {std::move(req), base::Error()};
}

std::string NewReply(std::uint8_t rep, std::string_view addr) {
  const upstream::HostPort split = upstream::SplitHostPort(addr);
  boost::system::error_code ec;
  boost::asio::ip::address ip = boost::asio::ip::make_address(std::string(split.host), ec);
  if (ec) ip = boost::asio::ip::address_v4();  // anything else goes as 0.0.0.0
  const auto port = static_cast<std::uint16_t>(base::ParseNumber(split.port));

  std::array<std::uint8_t, 3 + socks5::kLongestAddress> reply = {socks5::kVersion, rep, 0};
  const std::size_t n = 3 + socks5::PutAddress(std::span(reply).subspan<3, socks5::kLongestAddress>(), ip, port);
  return std::string(reinterpret_cast<const char*>(reply.data()), n);
}

}  // namespace vireo::port
