// The client of the service's SOCKS node: dials a destination through the
// node, signing in with a user name and password. It speaks standard SOCKS5
// and the service's version-6 variant, which is the same exchange with
// version byte 6 in the greeting, the method selection, the request and the
// reply (the user name and password sub-negotiation keeps its own version 1).
#pragma once

#include "base/errors.hpp"
#include "upstream/socks5_wire.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vireo::upstream {

using tcp = boost::asio::ip::tcp;

// Whose a failed dial's failure is.
enum class DialFault : std::uint8_t {
  kNone,         // no failure
  kDestination,  // the destination cannot be asked for; the node was not asked
  kNode,         // the node: unreachable, reset, broke the exchange, or silent past the limit
  kSignIn,       // the node refused the sign-in (the line's user name and password)
  kReply,        // the node answered the request with a refusal: nodeReply says which
};

// The outcome of a dial: `conn` is open exactly when `err` is empty.
struct DialResult {
  tcp::socket conn;
  base::Error err;
  // Why a node dial failed, for callers that answer their own client in
  // SOCKS terms: the node's reply code when it refused the request (never 0),
  // and whether the dial's time limit ran out.
  std::uint8_t nodeReply = 0;
  bool timedOut = false;
  // The request was sent on a signed-in connection that turned out closed: it
  // could not be written, or the connection ended before any reply byte.
  bool beforeReply = false;
  // The destination's first bytes, received together with the node's reply;
  // they come before anything read from `conn`.
  std::string early;
  DialFault fault = DialFault::kNone;
};

// The methods a dial offers by default: none, and user name and password.
inline constexpr std::array<std::uint8_t, 2> kOfferedMethods = {socks5::kMethodNone, socks5::kMethodUserPassword};

// How a connection is carried through one node, signed in as one user. A
// value: copies are independent, and one may serve several tasks at once.
// Failures of a destination read "socks connect tcp <node>-><destination>:
// <cause>" (without the addresses when either does not split), those of the
// node connection itself with the cause "dial tcp <node>: <reason>".
struct NodeDialer {
  std::string node;  // "host:port"; a host that is no IP is looked up
  std::string user;
  std::string password;
  std::uint8_t version = 5;  // 5, or 6 for the service's variant
  // Bounds each operation from the node connect to the end of the reply, so
  // that a node that accepts and then stays silent cannot hold a connection.
  // Zero: no bound.
  std::chrono::steady_clock::duration limit = std::chrono::seconds(30);
  // What the dial asks for, as the failures name it: the command (CONNECT or
  // BIND; any other fails with "command not implemented") and the network
  // ("tcp", "tcp4" or "tcp6"; any other fails with "network not
  // implemented"), both checked before the node is dialled.
  std::uint8_t command = socks5::kCmdConnect;
  std::string_view network = "tcp";
  // The methods the greeting offers, in order (none: the greeting offers
  // "none" alone); more than 255 fail with "too many authentication
  // methods" before anything is sent. The bytes must outlive the dialer.
  std::span<const std::uint8_t> methods = kOfferedMethods;

  // Connects to `destination` ("host:port") through the node; on success the
  // node connection itself, now carrying the destination's bytes. A
  // destination that names no valid port is refused before the node is
  // dialled.
  boost::asio::awaitable<DialResult> Dial(std::string_view destination) const;
  // The first half of Dial, done ahead of need: opens the node connection,
  // greets the node and signs in. On success the connection waits for one
  // request. With no destination yet, a failure is its cause alone, and a
  // time-out names the node at both ends.
  boost::asio::awaitable<DialResult> SignIn() const;
  // The second half: sends the request for `destination` on `signedIn`, a
  // connection from SignIn, and reads the reply. Fails as Dial does, and
  // tells a connection found closed (beforeReply); handed no open connection
  // to run on, it fails with "nil context".
  boost::asio::awaitable<DialResult> Request(tcp::socket signedIn, std::string_view destination) const;
};

}  // namespace vireo::upstream
