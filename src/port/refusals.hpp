// The texts a proxy client is shown: refusals, the error replies' messages and tags, and the tunnel's grant.
//
// A stable interface. Clients, their scripts and the troubleshooting page
// match these texts byte for byte, so a text here is never re-spelled, typos
// and all; a new refusal gets a new constant. Most are the message of an
// error reply ("errorMsg: <text>", written by port/error_reply.cpp, which
// also holds the reply's fixed shape and reason phrases), many followed by a
// cause the system or a lower layer gives.
//
// The layers below port/ cannot see this file, so the texts they produce
// stay in their own files and reach the client after a prefix from here:
//   - http/proxy_request.cpp (request line, destination) and http/framing.cpp
//     (request and answer framing), after kHttpRequestError or in a 502;
//   - http/answer_reader.cpp (answers that are refused), in a 502;
//   - upstream/node_dialer.cpp, upstream/socks5_wire.cpp and
//     upstream/address.cpp (the dial through the node), after kDialError;
//   - base::kUnexpectedEOF (base/errors.hpp), a head cut short.
#pragma once

#include <string_view>

namespace vireo::port {

// The first bytes: a connection that is neither HTTP nor SOCKS5, or whose
// first bytes could not be read.
inline constexpr std::string_view kPeekError = "bInConn.Peek:";
inline constexpr std::string_view kUnsupported = "Unsupported protocol";

// The port's access rules (a 403 or a 407 with its Basic realm). The first
// two are also the last words of the Access log line.
inline constexpr std::string_view kAddressNotAllowed = "client address not allowed";
inline constexpr std::string_view kCredentialsRequired = "proxy authentication required";
inline constexpr std::string_view kCredentialsRealm = "vireoproxy";

// The line bound to the port, before anything is dialled.
inline constexpr std::string_view kNoSession = "No IP selected for this port";
inline constexpr std::string_view kNoSn = "The IP specified by the port is not available";
inline constexpr std::string_view kNoNode = "Service acquisition failed";

// The dial through the node and the first write to the destination; each is
// followed by its cause.
inline constexpr std::string_view kDialError = "NET:ERROR:";
inline constexpr std::string_view kHeadWriteError = "TARGET:ERROR:";
inline constexpr std::string_view kRewrittenWriteError = "INTLEN:ERROR:";

// A CONNECT the node granted: the whole answer, with no fields.
inline constexpr std::string_view kConnectEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// The local SOCKS5 handshake and request. A SOCKS5 client refused after its
// handshake gets these as the message of an HTTP-shaped error reply.
inline constexpr std::string_view kGreetingReadError = "cli.Read:";
inline constexpr std::string_view kSocksRequestError = "NewRequest:";
inline constexpr std::string_view kBindRefused = "CMD_BIND_ERROR:";
inline constexpr std::string_view kAssociateRefused = "CMD_ASSOCIATE_ERROR";
inline constexpr std::string_view kUnknownCommand = "CMD_UNKNOWN_ERROR";
inline constexpr std::string_view kRequestReadError = "read req data fail,ERR: ";
inline constexpr std::string_view kNoAcceptableMethodOffered = "no acceptable authentication method offered";
inline constexpr std::string_view kCredentialsError = "user name and password: ";
inline constexpr std::string_view kAuthVersion = "version is not 1";
inline constexpr std::string_view kEmptyName = "empty domain name";
// What the request parser finds wrong, after kSocksRequestError.
inline constexpr std::string_view kSocksVersionError = "sosck version supported";
inline constexpr std::string_view kRequestTooShort = "request too short";
inline constexpr std::string_view kRequestTooLong = "request too long";
inline constexpr std::string_view kAddressTypeUnsupported = "address type not supported";

// A plain-HTTP or CONNECT request refused (403). The rules of the request
// head and body come after kHttpRequestError.
inline constexpr std::string_view kHttpRequestError = "http.NewHTTPRequest:";
inline constexpr std::string_view kHttpReadError = "http decoder read err:";
inline constexpr std::string_view kObsFold = "request head: a field line continued on the next (obsolete line folding)";
inline constexpr std::string_view kHosts = "request head: more than one Host field";
inline constexpr std::string_view kNoHost = "request head: an HTTP/1.1 request without a Host field";
inline constexpr std::string_view kChunkTooLarge = "request body framing: a chunk size beyond 64 bits";
inline constexpr std::string_view kNoDestination = "request names no destination (an empty host, as in OPTIONS *)";
// Requests this port will not carry, whole messages of their own.
inline constexpr std::string_view kReboundRefused =
    "Refused a request that names this port itself as its destination (a web page on a rebound name): "
    "this port is a proxy, not a web server";
inline constexpr std::string_view kSchemeRefused =
    "Refused a request whose target is not http: this port does not originate TLS or any other scheme; "
    "use CONNECT for https";
inline constexpr std::string_view kWebPageRefused =
    "Refused a web page's request (Origin or Sec-Fetch- header) that names no destination: "
    "this port is a proxy, not a web server";

// A plain-HTTP answer that failed at the gateway (502, or 504 in time).
inline constexpr std::string_view kNoAnswer = "the destination ended the connection before its answer: ";
inline constexpr std::string_view kNotResent =
    "the kept connection to the destination failed, and this request is not one that may be sent twice: ";
inline constexpr std::string_view kNoAnswerInTime = "the destination sent no answer in time";
inline constexpr std::string_view kAnswerStalled = "the destination's answer stalled";

}  // namespace vireo::port
