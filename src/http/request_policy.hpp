// The rules a plain-HTTP or CONNECT request head meets at a proxy port before
// anything is dialled for it: why it is refused, where it goes, and whether it
// may be sent a second time on a fresh connection. Pure: no I/O.
#pragma once

#include "base/errors.hpp"
#include "http/answer_reader.hpp"
#include "http/framing.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vireo::http {

// Why a request is refused; the rules are tried in this order, and the first
// one broken is the one told.
enum class RequestFault {
  kNone,
  kFraming,        // a framing that cannot be trusted (the verdict's error says which)
  kCredentials,    // the port wants credentials that the request lacks or gets wrong
  kFolded,         // RFC 9112 5.2: a field value continued on the next line
  kHosts,          // RFC 9112 3.2: more than one Host field
  kNoHost,         // RFC 9112 3.2: an HTTP/1.1 request (not CONNECT) without Host
  kDestination,    // the destination does not parse (the verdict's error says why)
  kChunkTooLarge,  // the first chunk size, sent with the head, is beyond 64 bits
  kWebPage,        // an origin-form request with fetch metadata: a web page took the port for a server
  kScheme,         // an absolute target whose scheme is not http
  kNoDestination,  // the request names no host (OPTIONS *, an empty Host)
  kRebound,        // an origin-form request naming this very port (a page on a rebound name)
};

struct RequestVerdict {
  RequestFault fault = RequestFault::kNone;
  base::Error error;        // for kFraming and kDestination
  bool connect = false;     // a CONNECT request: the rest of the connection is a tunnel
  std::string destination;  // "host:port", once the rules up to kDestination hold
  // The request may go once more on a fresh connection when the kept one it
  // was sent on fails before any answer.
  bool resendable = false;
  AnsweredRequest answered;  // what its answer must be framed against
};

// What the rules need to know of the port and of its dialler.
struct PortFacts {
  std::int64_t number = 0;  // the port the request came in on
  bool admitted = true;     // the request's credentials satisfy the port (always, when it wants none)
  // How the dialler splits "host:port": both parts empty when it cannot.
  std::pair<std::string_view, std::string_view> (*split)(std::string_view address) = nullptr;
};

// The verdict on a request whose head `parser` has read whole; `afterHead`
// holds the bytes that came after the head so far.
RequestVerdict JudgeRequest(const RequestParser& parser, std::string_view afterHead, const PortFacts& port);

// Whether a request may be sent a second time: only when repeating it cannot
// do harm, a safe method exactly as spelled (methods are case-sensitive), and
// no body.
bool MayResend(std::string_view method, bool hasBody);

}  // namespace vireo::http
