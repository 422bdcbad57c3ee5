// The rules a proxy port applies to a request head before it dials.
#include "http/request_policy.hpp"

#include "base/text.hpp"
#include "http/proxy_request.hpp"

namespace vireo::http {
namespace {

// Why a plain-HTTP (not CONNECT) request names a destination this port must
// not serve, if it does.
RequestFault RefusedDestination(const RequestInfo& info, std::string_view destination, const PortFacts& port) {
  const bool absolute = IsAbsoluteForm(info.target);
  // A browser that took the port for a web server (a page on a rebound
  // name, say) sends origin-form requests with fetch metadata; it must not
  // reach the exit IP or read the answer. Browsers that use the port as
  // their proxy name the destination in an absolute target.
  if (!absolute && info.fromWebPage) return RequestFault::kWebPage;
  // An https:// target would go out in clear text to port 80, credentials
  // and all; a client that wants TLS tunnels it with CONNECT.
  if (absolute && !base::EqualsIgnoringAsciiCase(info.target.substr(0, 7), "http://")) return RequestFault::kScheme;
  const auto [host, portText] = port.split(destination);
  if (host.empty()) return RequestFault::kNoDestination;
  // A page on a name rebound to this machine sends origin-form requests
  // whose Host is that name with this very port, and older browsers send no
  // fetch metadata with them.
  if (!absolute && portText == std::to_string(port.number)) return RequestFault::kRebound;
  return RequestFault::kNone;
}

// The first rule the request breaks, in the order of RequestFault; fills in
// the verdict's error and destination on the way.
RequestFault FirstBrokenRule(const RequestParser& parser, std::string_view afterHead, const PortFacts& port,
                             RequestVerdict& verdict) {
  const RequestInfo& info = parser.Info();
  verdict.error = parser.FramingError();
  if (verdict.error) return RequestFault::kFraming;
  // Every request on the connection carries the port's credentials, when it
  // has any.
  if (!port.admitted) return RequestFault::kCredentials;
  // RFC 9112 5.2: a field value continued on the next line (obsolete line
  // folding); 3.2: exactly one Host in HTTP/1.1, at most one in HTTP/1.0.
  if (parser.Folded()) return RequestFault::kFolded;
  if (info.hosts > 1) return RequestFault::kHosts;
  if (info.hosts == 0 && info.version >= 11 && !verdict.connect) return RequestFault::kNoHost;
  verdict.error = ResolveDestination(verdict.connect, info.target, info.host, verdict.destination);
  if (verdict.error) return RequestFault::kDestination;
  if (verdict.connect) return RequestFault::kNone;
  // A chunk size that arrived with the head is checked before anything is
  // dialled.
  if (parser.chunked() && FirstChunkSizeOverflows(afterHead)) return RequestFault::kChunkTooLarge;
  return RefusedDestination(info, verdict.destination, port);
}

}  // namespace

bool MayResend(std::string_view method, bool hasBody) {
  return !hasBody && (method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE");
}

RequestVerdict JudgeRequest(const RequestParser& parser, std::string_view afterHead, const PortFacts& port) {
  RequestVerdict verdict;
  const RequestInfo& info = parser.Info();
  verdict.connect = IsConnect(info.method);
  verdict.fault = FirstBrokenRule(parser, afterHead, port, verdict);
  if (verdict.fault != RequestFault::kNone || verdict.connect) return verdict;
  verdict.resendable = MayResend(info.method, !parser.is_done());
  // Only "HEAD", as spelled, is answered without a body.
  verdict.answered = {info.method == "HEAD", parser.AsksUpgrade(), parser.keep_alive(), info.version};
  return verdict;
}

}  // namespace vireo::http
