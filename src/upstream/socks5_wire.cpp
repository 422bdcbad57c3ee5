// The SOCKS5 wire format: codes, message lengths, address encoding, the reader of a node's reply. No I/O here.
#include "upstream/socks5_wire.hpp"

#include <algorithm>
#include <array>

namespace vireo::upstream::socks5 {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kUnknownError = "unknown error ";
constexpr std::string_view kNonZeroReserved = "non-zero reserved field";
constexpr std::string_view kUnknownAddressType = "unknown address type ";

ReplyStep Refused(std::string text, std::uint8_t code = 0) {
  return ReplyStep{0, true, base::Error(std::move(text)), code, 0};
}

std::size_t PutPort(std::span<std::uint8_t> out, std::size_t n, std::uint16_t port) {
  out[n++] = static_cast<std::uint8_t>(port >> 8);
  out[n++] = static_cast<std::uint8_t>(port & 0xff);
  return n;
}

}  // namespace

std::string CommandText(std::uint8_t command) {
  switch (command) {
    case kCmdConnect: return "socks connect";
    case kCmdBind: return "socks bind";
    default: return "socks " + std::to_string(command);
  }
}

std::string ReplyText(int code) {
  static constexpr std::array<std::string_view, 9> kTexts = {
      "succeeded",
      "general SOCKS server failure",
      "connection not allowed by ruleset",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
  };
  if (code >= 0 && code < static_cast<int>(kTexts.size())) return std::string(kTexts[code]);
  return "unknown code: " + std::to_string(code);
}

std::size_t MessageLength(std::span<const std::uint8_t> received) {
  if (received.size() < 4) return 4;
  switch (received[3]) {
    case kAtypIPv4: return 4 + 4 + 2;
    case kAtypIPv6: return 4 + 16 + 2;
    case kAtypName:
      if (received.size() < 5) return 5;
      return 5 + std::size_t{received[4]} + 2;
    default: return 0;
  }
}

std::size_t PutAddress(std::span<std::uint8_t, kLongestAddress> out, const asio::ip::address& ip,
                       std::uint16_t port) {
  std::size_t n = 0;
  const bool mapped = ip.is_v6() && ip.to_v6().is_v4_mapped();
  if (ip.is_v4() || mapped) {
    out[n++] = kAtypIPv4;
    const auto bytes = mapped ? asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_bytes()
                              : ip.to_v4().to_bytes();
    n = std::copy(bytes.begin(), bytes.end(), out.begin() + n) - out.begin();
  } else {
    out[n++] = kAtypIPv6;
    const auto bytes = ip.to_v6().to_bytes();
    n = std::copy(bytes.begin(), bytes.end(), out.begin() + n) - out.begin();
  }
  return PutPort(out, n, port);
}

std::size_t PutAddress(std::span<std::uint8_t, kLongestAddress> out, std::string_view name, std::uint16_t port) {
  std::size_t n = 0;
  out[n++] = kAtypName;
  out[n++] = static_cast<std::uint8_t>(name.size());
  n = std::copy(name.begin(), name.end(), out.begin() + n) - out.begin();
  return PutPort(out, n, port);
}

ReplyStep ReadReply(std::span<const std::uint8_t> received, std::uint8_t version) {
  if (received.size() < 4) return ReplyStep{4, false, {}, 0, 0};
  if (received[0] != version) return Refused(std::string(kUnexpectedVersion) + std::to_string(received[0]));
  if (received[1] != kReplySucceeded) {
    return Refused(std::string(kUnknownError) + ReplyText(received[1]), received[1]);
  }
  if (received[2] != 0) return Refused(std::string(kNonZeroReserved));
  const std::size_t whole = MessageLength(received);
  if (whole == 0) return Refused(std::string(kUnknownAddressType) + std::to_string(received[3]));
  if (received.size() < whole) return ReplyStep{whole, false, {}, 0, 0};
  return ReplyStep{0, true, {}, 0, whole};
}

}  // namespace vireo::upstream::socks5
