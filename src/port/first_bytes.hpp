// The tests on a client's first bytes that tell HTTP from SOCKS5. No I/O here.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vireo::port {

// Whether head begins with an HTTP method name, all upper or all lower case.
bool IsHTTP(std::span<const std::uint8_t> head);
inline bool IsHTTP(std::string_view head) {
  return IsHTTP(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
}

// Whether head is the start of a SOCKS5 greeting (version 5, 1 to 254
// methods): the greeting or part of it, or the whole greeting followed by what
// can only be the start of the client's request (a byte 5).
bool IsSocks5(std::span<const std::uint8_t> head);
inline bool IsSocks5(std::string_view head) {
  return IsSocks5(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
}

}  // namespace vireo::port
