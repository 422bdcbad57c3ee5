// The plain-HTTP side of a proxy port: the request-head reader, the forwarded
// head (credential filter, origin-form rewrite) and the framing parsers, fed
// the same bytes in two pieces as a client would send them.
#include "http/framing.hpp"
#include "http/proxy_request.hpp"
#include "port/head_rewrite.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace {

void Frame(vireo::http::RequestParser& parser, std::span<const std::uint8_t> bytes) {
  boost::system::error_code ec;
  std::size_t used = 0;
  // Fed as the proxy feeds it: everything it has, again after need_more.
  for (int round = 0; round < 4 && used < bytes.size(); ++round) {
    used += parser.Put(bytes.subspan(used), ec);
    if (ec && ec != boost::beast::http::error::need_more) break;
  }
  (void)parser.FramingError();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  vireo::http::HTTPRequest req;
  req.HeadBuf = std::string(bytes);
  if (!vireo::http::ParseRequestHead(req)) (void)vireo::http::IsAbsoluteForm(req.hostOrURL);
  (void)vireo::port::PrepareForwardHead(bytes);
  (void)vireo::port::FilterProxyAuthorization(bytes);

  vireo::http::RequestParser request;
  Frame(request, {data, size});
  // An answer too, to a GET and to a HEAD, ending with the stream.
  for (const bool toHead : {false, true}) {
    vireo::http::ResponseParser answer(toHead);
    boost::system::error_code ec;
    const std::size_t used = answer.Put({data, size}, ec);
    if (used < size && !ec) answer.Put({data + used, size - used}, ec);
    answer.PutEof(ec);
  }
  return 0;
}
