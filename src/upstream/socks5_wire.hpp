// The SOCKS5 wire format both sides of a port speak (RFC 1928, RFC 1929): the
// codes, the length of a request or reply told by its own fields, and the
// encoding of an address. The local server and the client of the node use
// these alone. No I/O here.
#pragma once

#include "base/errors.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vireo::upstream::socks5 {

inline constexpr std::uint8_t kVersion = 5;

// Authentication methods, and the version of the user name and password
// sub-negotiation, which keeps its own.
inline constexpr std::uint8_t kMethodNone = 0;
inline constexpr std::uint8_t kMethodUserPassword = 2;
inline constexpr std::uint8_t kNoAcceptableMethod = 0xFF;
inline constexpr std::uint8_t kUserPasswordVersion = 1;

inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kCmdBind = 2;
inline constexpr std::uint8_t kCmdAssociate = 3;

// Reply codes.
inline constexpr std::uint8_t kReplySucceeded = 0;
inline constexpr std::uint8_t kReplyGeneralFailure = 1;
inline constexpr std::uint8_t kReplyNotAllowed = 2;  // connection not allowed by ruleset
inline constexpr std::uint8_t kReplyTtlExpired = 6;
inline constexpr std::uint8_t kReplyCommandNotSupported = 7;
inline constexpr std::uint8_t kReplyAddressTypeNotSupported = 8;

// "succeeded", "general SOCKS server failure", ... or "unknown code: <n>".
std::string ReplyText(int code);

// The operation a command names in a dial's failure: "socks connect",
// "socks bind", or "socks <n>".
std::string CommandText(std::uint8_t command);

// Address types.
inline constexpr std::uint8_t kAtypIPv4 = 1;
inline constexpr std::uint8_t kAtypName = 3;
inline constexpr std::uint8_t kAtypIPv6 = 4;

inline bool IsKnownAddressType(std::uint8_t type) {
  return type == kAtypIPv4 || type == kAtypName || type == kAtypIPv6;
}

// A request or reply is the version, the command or reply code, a reserved
// byte, then an address: its type, the address (a name after its length
// byte), two port bytes. The longest holds a 255-byte name; an address alone
// is at most kLongestAddress bytes.
inline constexpr std::size_t kLongestAddress = 1 + 1 + 255 + 2;
inline constexpr std::size_t kLongestMessage = 3 + kLongestAddress;

// How long the request or reply that begins with `received` is, as far as
// its bytes tell: 4 until the address type is known, 5 for a name until its
// length byte is known, else the whole length; 0 for an address type other
// than 1, 3 and 4. It is complete once `received` holds that many bytes, and
// what follows it is no longer the exchange's.
std::size_t MessageLength(std::span<const std::uint8_t> received);

// Writes the address part of a request or reply into `out`: the type, the
// address, the port big-endian; how many bytes. An IPv4-mapped IPv6 address
// goes as IPv4. A name must be at most 255 bytes.
std::size_t PutAddress(std::span<std::uint8_t, kLongestAddress> out, const boost::asio::ip::address& ip,
                       std::uint16_t port);
std::size_t PutAddress(std::span<std::uint8_t, kLongestAddress> out, std::string_view name, std::uint16_t port);

// Failure causes of a reply (and of the node's method selection) that
// cannot be taken.
inline constexpr std::string_view kUnexpectedVersion = "unexpected protocol version ";

// One step of reading a node's reply from the bytes received so far, with
// `version` the exchange's (5, or 6 for the service's variant): either it is
// done, granted (with its length) or refused (with the node's code when the
// node refused), or it needs `need` bytes in all, more than were received.
// The length comes from the reply's own fields, so nothing after it is ever
// taken for it.
struct ReplyStep {
  std::size_t need = 0;
  bool done = false;
  base::Error err;
  std::uint8_t code = 0;    // the node's reply code when it refused the request
  std::size_t length = 0;   // of the whole reply, once it is done and granted
};
ReplyStep ReadReply(std::span<const std::uint8_t> received, std::uint8_t version);

}  // namespace vireo::upstream::socks5
