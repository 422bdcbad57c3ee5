// The codes of the exchange with a node and the reader of its reply. No I/O here.
#include "upstream/reply.hpp"

#include <array>
#include <string>

namespace vireo::upstream {

namespace asio = boost::asio;

namespace {

// These values are the fourth byte of a reply and fix how the bound address is laid out. Types 1
// and 4 have a fixed length, while type 3 puts a length byte before the name.
constexpr std::uint8_t kReplyIPv4 = 1;
constexpr std::uint8_t kReplyName = 3;
constexpr std::uint8_t kReplyIPv6 = 4;

ReplyStep Done(base::Error err, std::uint8_t nodeReply = 0) {
  ReplyStep step;
  step.done = true;
  step.result.err = std::move(err);
  step.result.nodeReply = nodeReply;
  return step;
}

// Leaves `done` false, so the caller must gather at least `bytes` in all and pass the whole reply
// again from its first byte. Nothing is remembered between calls.
ReplyStep Need(std::size_t bytes) {
  ReplyStep step;
  step.need = bytes;
  return step;
}

}  // namespace

// ---- Command, Reply --------------------------------------------------------

std::string Command::String() const {
  switch (value_) {
    case 1: return "socks connect";
    case 2: return "socks bind";
  }
  return "socks " + std::to_string(value_);
}

std::string Reply::String() const {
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
  // The code is an int, so both ends are checked before it indexes the table: 8 gives the last
  // text, 9 gives "unknown code: 9".
  if (code_ >= 0 && code_ < static_cast<int>(kTexts.size())) return std::string(kTexts[code_]);
  return "unknown code: " + std::to_string(code_);
}

ReplyStep ReadReply(std::span<const std::uint8_t> received, std::uint8_t version) {
  if (received.size() < 4) return Need(4);
  if (received[0] != version) return Done(base::Error(std::string(kUnexpectedVersion) + std::to_string(received[0])));
  if (received[1] != 0) {
    return Done(base::Error(std::string(kUnknownError) + Reply(received[1]).String()), received[1]);
  }
  if (received[2] != 0) return Done(base::Error(std::string(kNonZeroReserved)));

  const std::uint8_t atyp = received[3];
  std::size_t start = 4;  // of the address
  std::size_t length = 0;
  switch (atyp) {
    case kReplyIPv4: length = 4; break;
    case kReplyIPv6: length = 16; break;
    case kReplyName:
      if (received.size() < 5) return Need(5);
      start = 5;
      length = received[4];
      break;
    default: return Done(base::Error(std::string(kUnknownAddressType) + std::to_string(atyp)));
  }
  const std::size_t whole = start + length + 2;
  if (received.size() < whole) return Need(whole);

  ReplyStep step;
  step.done = true;
  step.length = whole;
  const std::span<const std::uint8_t> address = received.subspan(start, length);
  if (atyp == kReplyIPv4) {
    asio::ip::address_v4::bytes_type ip;
    std::copy(address.begin(), address.end(), ip.begin());
    step.result.bound.IP = asio::ip::address_v4(ip);
  } else if (atyp == kReplyIPv6) {
    asio::ip::address_v6::bytes_type ip;
    std::copy(address.begin(), address.end(), ip.begin());
    step.result.bound.IP = asio::ip::address_v6(ip);
  } else {
    step.result.bound.Name.assign(reinterpret_cast<const char*>(address.data()), address.size());
  }
  step.result.bound.Port = (int{received[whole - 2]} << 8) | received[whole - 1];
  return step;
}

}  // namespace vireo::upstream
