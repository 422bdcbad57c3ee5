// The local side of SOCKS5 on a granted port: the client's request and our replies.
#pragma once

#include "lib/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vireo::Proxy {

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

// The request is assembled in an area of this size; the greeting is consumed
// with one read of at most kGreetingRead bytes.
inline constexpr std::size_t kRequestArea = 1024;
inline constexpr std::size_t kGreetingRead = 299;

inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kCmdBind = 2;
inline constexpr std::uint8_t kCmdAssociate = 3;

// Parses the bytes received for one request. The port always comes from the last
// two bytes received and a name from everything between its length byte and the
// port, whatever the length byte says; address bytes not received read as zero.
// Requests too short to hold what they claim, or longer than the request area,
// are refused rather than read past.
std::pair<Request, lib::Error> ParseRequest(std::string_view received);

// One reply: 05, rep, 00, the address type and bytes of `addr` (an IP literal
// and a port), the port big-endian.
std::string NewReply(std::uint8_t rep, std::string_view addr);

}  // namespace vireo::Proxy
