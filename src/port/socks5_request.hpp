// The local side of SOCKS5 on a granted port: the client's request and our replies.
#pragma once

#include "base/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vireo::port {

// A client's request as it arrived.
struct Request {
  std::uint8_t ver = 0;
  std::uint8_t cmd = 0;
  std::uint8_t reserve = 0;
  std::uint8_t addressType = 0;
  std::string dstAddr;  // host and port joined by ":"; the host in brackets when it holds ":"
  std::string dstPort;  // decimal
  std::string dstHost;  // empty for an address type other than 1, 3 and 4
  std::string bytes;    // the request bytes as received
};

// ParseRequest refuses more bytes than this; a request framed by its length
// fields is at most upstream::socks5::kLongestMessage bytes (a 255-byte name).
inline constexpr std::size_t kRequestArea = 1024;

// The bound address of every reply we send: the client learns nothing of the
// node's side.
inline constexpr std::string_view kAnyAddress = "0.0.0.0:0";

// How long the request that begins with `received` is, as far as its bytes
// tell (upstream::socks5::MessageLength). The request is complete once
// `received` holds that many bytes; what follows it is the client's payload.
// A version other than 5 or an address type other than 1, 3 and 4 fails.
struct RequestSize {
  std::size_t bytes = 0;
  base::Error err;
};
RequestSize MeasureRequest(std::string_view received);

// Parses the bytes received for one request. The port always comes from the last
// two bytes received and a name from everything between its length byte and the
// port, whatever the length byte says; address bytes not received read as zero.
// Requests too short to hold what they claim, or longer than the request area,
// are refused rather than read past.
std::pair<Request, base::Error> ParseRequest(std::string_view received);

// One reply: 05, rep, 00, the address type and bytes of `addr` (an IP literal
// and a port), the port big-endian.
std::string NewReply(std::uint8_t rep, std::string_view addr);

}  // namespace vireo::port
