// Message framing of the plain-HTTP proxy, on Beast's parser: where a request
// or a response head ends, how its body is delimited (Content-Length, chunked,
// or the end of the stream) and where the next message begins.
//
// The parsers only look at the bytes. What goes on the wire is always the
// peer's own bytes: the caller forwards exactly the bytes a parser consumed,
// never a re-serialized message.
#pragma once

#include "base/errors.hpp"

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vireo::http {

// The largest request or response head taken, request line and blank line
// included.
inline constexpr std::size_t kMaxHeadSize = 64 * 1024;

// What a request head says beyond its framing.
struct RequestInfo {
  std::string method;  // as sent
  int version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  bool transferEncoding = false;  // some Transfer-Encoding field was present
  bool fromWebPage = false;       // an Origin or a Sec-Fetch-* field was present
  bool upgradeField = false;      // an Upgrade field was present
  int hosts = 0;                   // Host fields
};

// The part both parsers share: bodies are only framed, never kept.
template <bool isRequest>
class FramingParser : public boost::beast::http::basic_parser<isRequest> {
 public:
  FramingParser() {
    this->header_limit(static_cast<std::uint32_t>(kMaxHeadSize));
    this->body_limit(boost::none);
  }

 protected:
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::system::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}
};

// One request: feed it the client's bytes with Put until IsHeaderDone, then
// until IsDone. Bodies are not limited in size.
class RequestParser final : public FramingParser<true> {
 public:
  // Consumes bytes of the message and returns how many. A head that is not
  // complete yet fails with error::need_more; the parser may have taken its
  // request line already (the count says so), and is then offered the rest.
  std::size_t Put(std::span<const std::uint8_t> bytes, boost::system::error_code& ec);

  const RequestInfo& Info() const { return info_; }
  // Whether the client asked to switch protocols (RFC 9110 7.8): an Upgrade
  // field, and a Connection field naming "upgrade". Only then may a 101 answer
  // turn the connection into a tunnel. Once the head is done.
  bool AsksUpgrade() const { return info_.upgradeField && upgrade(); }
  // A refusal for a head whose framing cannot be trusted, checked once the
  // head is done: a Transfer-Encoding whose last coding is not chunked leaves
  // the body's end unknown, and an HTTP/1.0 request cannot use one at all. (Beast itself refuses differing Content-Length
  // values and Content-Length together with Transfer-Encoding.)
  base::Error FramingError() const;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view,
                       int version, boost::system::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field f, boost::beast::string_view name, boost::beast::string_view,
                     boost::system::error_code&) override;

  RequestInfo info_;
};

// One response, or one interim (1xx) response; a response to HEAD has no body
// whatever its head says, so say so at the start.
class ResponseParser final : public FramingParser<false> {
 public:
  explicit ResponseParser(bool toHead);

  // As RequestParser::Put. A body delimited by the end of the stream is
  // complete only after PutEof.
  std::size_t Put(std::span<const std::uint8_t> bytes, boost::system::error_code& ec);
  void PutEof(boost::system::error_code& ec) { put_eof(ec); }

  int Status() const { return status_; }
  // A refusal for an answer whose framing cannot be trusted, checked once the
  // head is done: a Transfer-Encoding whose last coding is not chunked.
  base::Error FramingError() const;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::system::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int, boost::system::error_code&) override {
    status_ = code;
  }
  void on_field_impl(boost::beast::http::field f, boost::beast::string_view, boost::beast::string_view,
                     boost::system::error_code&) override {
    if (f == boost::beast::http::field::transfer_encoding) transferEncoding_ = true;
  }

  int status_ = 0;
  bool transferEncoding_ = false;
};

// The text of a framing failure as a client is told it.
std::string FramingErrorText(const boost::system::error_code& ec);
// The same for an answer that cannot be framed.
std::string AnswerFramingErrorText(const boost::system::error_code& ec);

}  // namespace vireo::http
