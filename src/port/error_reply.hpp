// The error reply written to a proxy client when its connection is given up on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vireo::port {

inline constexpr int StatusForbidden = 403;

// The standard reason phrase of an HTTP status ("" for a code it does not know).
std::string_view StatusText(int code);

// The reply's bytes: an HTTP-shaped text with LF line ends, a space after the
// reason phrase, and nothing after the message.
std::string ErrorReplyText(int httpCode, std::string_view tag, std::string_view msg);

// The reply for a request whose answer failed at the gateway (502, or 504
// when the answer did not come in time): CRLF line ends, its length given, and
// the connection closed after it.
std::string GatewayReplyText(int httpCode, std::string_view msg);

// The log line of a refusal on `port` (0 when it is not known), whichever way
// the client is told: "HttpTagError <msg>". The same kind of refusal on a port
// is told at most once a second; those left out are counted and told with the
// last of them, "HttpTagError <msg> (<n> refusals like it on port <port> since
// the last line)".
void LogRefusal(std::int64_t port, std::string_view msg);

// Logs the refusal and writes its reply to `w` in one write; a failed write is
// ignored. `w` is anything with a coroutine Write(std::string_view).
template <class Writer>
boost::asio::awaitable<void> HttpTagError(Writer& w, std::int64_t port, int httpCode, std::string_view tag,
                                          std::string_view msg) {
  LogRefusal(port, msg);
  co_await w.Write(ErrorReplyText(httpCode, tag, msg));
}

}  // namespace vireo::port
