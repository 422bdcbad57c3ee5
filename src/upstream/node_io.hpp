// Byte-exact I/O on the node connection and the plain TCP dial used to reach
// a node.
#pragma once

#include "base/errors.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <span>
#include <string_view>

namespace vireo::upstream {

using tcp = boost::asio::ip::tcp;

// The outcome of opening a connection: `conn` is open exactly when `err` is
// empty.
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
};

// Fills `b` completely from `s`, never reading past it: whatever the peer sends
// afterwards stays in the socket. A stream that ends before the first byte
// fails with "EOF", one that ends inside `b` with "unexpected EOF".
boost::asio::awaitable<base::Error> ReadFull(tcp::socket& s, std::span<std::uint8_t> b);

// Writes all of `b` as one message.
boost::asio::awaitable<base::Error> WriteAll(tcp::socket& s, std::span<const std::uint8_t> b);

// Connects an open non-blocking socket to `to`, and sends `first` once it is
// connected. The outcome of the connect is then read from that send, which
// fails with the connect's own error, instead of being asked for apart.
boost::asio::awaitable<boost::system::error_code> ConnectOpen(tcp::socket& s, const tcp::endpoint& to,
                                                              std::span<const std::uint8_t> first = {});

// Connects to "host:port" over "tcp", "tcp4" or "tcp6", with Nagle off and
// receives that tell whether they drained the socket (AsyncReceive), and sends
// `first` as part of the dial. An IP host is used as it stands; a name is
// resolved asynchronously and its addresses are tried in order. Failures read
// "dial <network> <address>: <reason>".
boost::asio::awaitable<DialResult> DialTCP(std::string_view network, std::string_view address,
                                           std::span<const std::uint8_t> first = {});

}  // namespace vireo::upstream
