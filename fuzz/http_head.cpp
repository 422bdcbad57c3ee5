// The request side of a port's plain HTTP: the framing parser, the request
// line's destination, and the forwarded head with its hop-by-hop fields left
// behind, fed the same bytes in pieces as a client would send them.
#include "base/text.hpp"
#include "http/forward_head.hpp"
#include "http/framing.hpp"
#include "http/proxy_request.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)vireo::http::RequestLineFault(bytes);
  (void)vireo::http::FirstChunkSizeOverflows(bytes);

  vireo::http::RequestParser parser;
  boost::system::error_code ec;
  std::size_t used = 0;
  // Fed as the proxy feeds it: everything it has, again after need_more.
  for (int round = 0; round < 4 && used < size; ++round) {
    used += parser.Put({data + used, size - used}, ec);
    if (ec && ec != boost::beast::http::error::need_more) break;
  }
  if (parser.is_header_done()) {
    (void)parser.FramingError();
    const vireo::http::RequestInfo& info = parser.Info();
    const std::string_view head = bytes.substr(0, parser.HeadSize());
    std::string destination;
    (void)vireo::http::ResolveDestination(vireo::http::IsConnect(info.method), info.target, info.host, destination);
    // What goes on is itself a head that frames the same way.
    std::string out;
    const bool retargeted = vireo::http::WriteRequestHead(head, parser, out);
    vireo::http::RequestParser again;
    boost::system::error_code ec2;
    again.Put({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()}, ec2);
    if (parser.Folded()) return 0;
    if (!again.is_header_done() || again.chunked() != parser.chunked() ||
        again.content_length() != parser.content_length()) {
      std::abort();
    }
    // One Content-Length field with one value; exactly one Host for an http
    // target that names a host; no fragment in a target that was rewritten.
    int lengths = 0;
    for (const vireo::http::FieldLine& f : again.Fields()) {
      if (f.id != boost::beast::http::field::content_length) continue;
      if (++lengths > 1 || out.substr(f.value, f.valueSize).find(',') != std::string::npos) std::abort();
    }
    const std::optional<std::string_view> authority = vireo::http::AuthorityOf(info.target);
    const bool namesHost = vireo::base::EqualsIgnoringAsciiCase(info.target.substr(0, 7), "http://") && authority &&
                           !authority->substr(authority->rfind('@') + 1).empty();
    if (namesHost && again.Info().hosts != 1) std::abort();
    if (retargeted && again.Info().target.find('#') != std::string_view::npos) std::abort();
  }
  return 0;
}
