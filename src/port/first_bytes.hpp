// The tests on a client's first bytes that tell HTTP from SOCKS5. No I/O here.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vireo::port {

// What a connection's first bytes say about its protocol.
enum class FirstBytes {
  kSocks5,     // the start of a SOCKS5 greeting
  kHttp,       // an HTTP method the port serves, and the space after it
  kUnknown,    // neither, whatever may follow
  kUndecided,  // a prefix of a method name and its space: more bytes decide
};

// Tells the protocol from the bytes received so far. A SOCKS5 greeting is
// version 5 and 1 to 255 methods: the greeting or part of it, or the whole
// greeting followed by what can only be the start of the client's request (a
// byte 5) or, when it offered user name and password, of its credentials (a
// byte 1). HTTP is one of GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS,
// TRACE and PATCH, all upper or all lower case, followed by a space. TCP may
// split anywhere, so bytes that could still become a method are undecided.
FirstBytes TellProtocol(std::span<const std::uint8_t> head);
inline FirstBytes TellProtocol(std::string_view head) {
  return TellProtocol(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
}

}  // namespace vireo::port
