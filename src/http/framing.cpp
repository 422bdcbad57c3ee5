// Message framing of the plain-HTTP proxy on Beast's parser.
#include "http/framing.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace vireo::http {
namespace {

namespace beast = boost::beast;

template <class Parser>
std::size_t PutBytes(Parser& p, std::span<const std::uint8_t> bytes, boost::system::error_code& ec) {
  if (p.is_done()) {
    ec = beast::http::error::stale_parser;
    return 0;
  }
  return p.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
}

}  // namespace

std::size_t RequestParser::Put(std::span<const std::uint8_t> bytes, boost::system::error_code& ec) {
  // The head is taken on its own, so that it can be rewritten before its body
  // follows; the body then goes in as large pieces as arrive.
  const std::size_t n = PutBytes(*this, bytes, ec);
  if (is_header_done()) eager(true);
  return n;
}

base::Error RequestParser::FramingError() const {
  if (info_.transferEncoding && !chunked()) {
    return base::Error("request body framing: Transfer-Encoding does not end in chunked");
  }
  // RFC 9112 6.1: an HTTP/1.0 peer cannot know chunked, so the framing is
  // faulty.
  if (info_.transferEncoding && info_.version < 11) {
    return base::Error("request body framing: Transfer-Encoding in an HTTP/1.0 request");
  }
  return {};
}

void RequestParser::on_request_impl(beast::http::verb, beast::string_view method, beast::string_view, int version,
                                    boost::system::error_code&) {
  info_.method.assign(method.data(), method.size());
  info_.version = version;
}

void RequestParser::on_field_impl(beast::http::field f, beast::string_view name, beast::string_view,
                                  boost::system::error_code&) {
  if (f == beast::http::field::transfer_encoding) info_.transferEncoding = true;
  if (f == beast::http::field::upgrade) info_.upgradeField = true;
  if (f == beast::http::field::host) ++info_.hosts;
  // Browsers send these with requests that web pages make; proxy clients
  // send them only inside requests that name their destination.
  constexpr std::string_view kFetchMetadata = "sec-fetch-";
  const bool fetchMetadata =
      name.size() >= kFetchMetadata.size() &&
      std::equal(kFetchMetadata.begin(), kFetchMetadata.end(), name.begin(),
                 [](char want, char got) { return want == std::tolower(static_cast<unsigned char>(got)); });
  if (f == beast::http::field::origin || fetchMetadata) info_.fromWebPage = true;
}

ResponseParser::ResponseParser(bool toHead) {
  eager(true);
  if (toHead) skip(true);
}

base::Error ResponseParser::FramingError() const {
  if (transferEncoding_ && !chunked()) {
    return base::Error("answer framing: Transfer-Encoding does not end in chunked");
  }
  return {};
}

std::size_t ResponseParser::Put(std::span<const std::uint8_t> bytes, boost::system::error_code& ec) {
  return PutBytes(*this, bytes, ec);
}

std::string FramingErrorText(const boost::system::error_code& ec) {
  if (ec == beast::http::error::header_limit) {
    return "request head larger than " + std::to_string(kMaxHeadSize) + " bytes";
  }
  if (ec == beast::http::error::multiple_content_length) return "request body framing: differing Content-Length values";
  if (ec == beast::http::error::bad_transfer_encoding) {
    return "request body framing: Transfer-Encoding together with Content-Length, or given twice";
  }
  if (ec == beast::http::error::bad_content_length) {
    return "request body framing: bad Content-Length, or Content-Length together with Transfer-Encoding";
  }
  return "malformed request: " + ec.message();
}

std::string AnswerFramingErrorText(const boost::system::error_code& ec) {
  if (ec == beast::http::error::header_limit) {
    return "answer head larger than " + std::to_string(kMaxHeadSize) + " bytes";
  }
  if (ec == beast::http::error::multiple_content_length) return "answer framing: differing Content-Length values";
  if (ec == beast::http::error::bad_transfer_encoding || ec == beast::http::error::bad_content_length) {
    return "answer framing: Content-Length together with Transfer-Encoding, or a bad Content-Length";
  }
  return "malformed answer: " + ec.message();
}

}  // namespace vireo::http
