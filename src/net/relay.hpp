// The relay: joins a client connection and its upstream connection and copies
// bytes both ways. An end of stream in one direction is passed on and the other
// direction goes on; a failure ends both at once.
#pragma once

#include "net/buffered_conn.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vireo::net {

// A relay's upstream gets keep-alive probes once the relay has lived this
// long, every kKeepAlivePeriod of silence from then on.
inline constexpr std::chrono::seconds kKeepAliveAfter{15};
inline constexpr std::chrono::seconds kKeepAlivePeriod{15};

// What ended a relay direction: a socket failure, or the text of an exception
// caught around the copy. Empty when neither.
struct RelayError {
  boost::system::error_code code;
  std::optional<std::string> exception;

  explicit operator bool() const { return code || exception.has_value(); }
  // The exception's text, else the socket failure's text ("EOF", "i/o
  // timeout", ...), else the empty text.
  std::string Text() const;

  // The error for the exception being handled; call only inside a catch block.
  static RelayError FromCurrentException() noexcept;
};

// Completion callback of a relay: the error of the direction that ended first,
// bytes copied from the upstream to the client (rf) and from the client to the
// upstream (wf). May be empty.
using RelayCallback = std::function<void(const RelayError& err, std::int64_t rf, std::int64_t wf)>;

// Joins `client` and `upstream` and returns: the relay runs on by itself, in
// its two directions on `executor` (which must run on one thread, or be a
// strand), and nobody awaits it. Each direction is moved along by completion
// handlers, so that an idle one holds only a small wait area and its pending
// receive.
//
// A direction that reaches the end of its stream passes it on (the sending
// side of its writer is shut down) and the other direction goes on; once both
// have ended, or as soon as either fails, the upstream and then the client are
// closed, which ends a direction still running. After a failure the upstream
// is reset rather than ended. Bytes still in the client's read-ahead buffer
// are the first ones sent upstream.
//
// Then fn, if given, is called with the error of the direction that ended
// first and the counts published so far (a direction's count is 0 until it
// has ended).
//
// When the client carries port counters, bytes to it are added to its bytes
// down and the others to its bytes up as they move.
void StartRelay(const boost::asio::any_io_executor& executor, BufferedConn client,
                boost::asio::ip::tcp::socket upstream, RelayCallback fn);
void StartRelay(const boost::asio::any_io_executor& executor, BufferedConn client, BufferedConn upstream,
                RelayCallback fn);

}  // namespace vireo::net
