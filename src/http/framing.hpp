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
#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vireo::http {

// The largest request or response head taken, request line and blank line
// included.
inline constexpr std::size_t kMaxHeadSize = 64 * 1024;

// One field line of a head, by where it lies: offsets from the head's first
// byte. The line runs from its name to the next line's name (or to the blank
// line that ends the head).
struct FieldLine {
  boost::beast::http::field id = boost::beast::http::field::unknown;  // unknown for names Beast does not know
  std::uint32_t name = 0;
  std::uint32_t nameSize = 0;
  std::uint32_t value = 0;  // without the white space around it
  std::uint32_t valueSize = 0;
};
using FieldLines = boost::container::small_vector<FieldLine, 16>;

// What a request head says beyond its framing: its request line, and the
// fields the proxy acts on. Views point into the head's own bytes.
struct RequestInfo {
  std::string_view method;  // as sent
  std::string_view target;  // as sent
  int version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string_view host;    // the first Host field's value
  int hosts = 0;            // Host fields
  bool transferEncoding = false;  // some Transfer-Encoding field was present
  bool fromWebPage = false;       // an Origin or a Sec-Fetch-* field was present
  bool upgradeField = false;      // an Upgrade field was present
  std::string_view proxyAuthorization;  // the first Proxy-Authorization field's value
  int proxyAuthorizations = 0;          // Proxy-Authorization fields
};

// What an answer head says beyond its framing.
struct AnswerInfo {
  int status = 0;
  int version = 11;
  bool transferEncoding = false;
};

// The part both parsers share: bodies are only framed, never kept, and the
// head's field lines are noted by place, so that the head can be forwarded
// with some of them left out or replaced.
template <bool isRequest>
class FramingParser : public boost::beast::http::basic_parser<isRequest> {
 public:
  FramingParser() {
    this->header_limit(static_cast<std::uint32_t>(kMaxHeadSize));
    this->body_limit(boost::none);
  }

  // Once the head is done: its field lines, in order (a chunked body's
  // trailer fields are not among them), and whether some value was continued
  // on a next line (obsolete line folding), which leaves its place unknown.
  const FieldLines& Fields() const { return fields_; }
  bool Folded() const { return folded_; }
  // The head's size in bytes, blank line included; once the head is done.
  std::size_t HeadSize() const { return headSize_; }

 protected:
  // Feeds bytes that follow those fed before, all of them still in place
  // before `bytes`: the head's views stay valid while its bytes do.
  std::size_t PutBytes(std::span<const std::uint8_t> bytes, boost::system::error_code& ec);
  // The offset in the head of a view that points into it; sets Folded when it
  // does not (a folded value is joined elsewhere).
  std::uint32_t Offset(boost::beast::string_view part);
  void NoteField(boost::beast::http::field f, boost::beast::string_view name, boost::beast::string_view value);
  // A view into the head's own bytes; empty for a value Beast joined
  // elsewhere (a folded one), which would not outlive the Put.
  std::string_view Head(boost::beast::string_view part) const {
    if (part.data() < headStart_ || part.data() + part.size() > headEnd_) return {};
    return {part.data(), part.size()};
  }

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

 private:
  const char* headStart_ = nullptr;  // the head's first byte, during a Put
  const char* headEnd_ = nullptr;    // the end of the bytes of that Put
  std::size_t headTaken_ = 0;        // bytes of the head taken by earlier Puts
  std::size_t headSize_ = 0;
  FieldLines fields_;
  bool folded_ = false;
};

// One request: feed it the client's bytes with Put until the head is done,
// then until it is done. Bodies are not limited in size.
class RequestParser final : public FramingParser<true> {
 public:
  // Consumes bytes of the message and returns how many. A head that is not
  // complete yet fails with error::need_more; the parser may have taken its
  // request line already (the count says so), and is then offered the rest,
  // with the bytes it took still in place before it.
  std::size_t Put(std::span<const std::uint8_t> bytes, boost::system::error_code& ec);

  // Once the head is done; its views are valid while the head's bytes stay
  // where they were fed.
  const RequestInfo& Info() const { return info_; }
  // Whether the client asked to switch protocols (RFC 9110 7.8): an Upgrade
  // field, and a Connection field naming "upgrade". Only then may a 101 answer
  // turn the connection into a tunnel. Once the head is done.
  bool AsksUpgrade() const { return info_.upgradeField && upgrade(); }
  // A refusal for a head whose framing cannot be trusted, checked once the
  // head is done: a Transfer-Encoding whose last coding is not chunked leaves
  // the body's end unknown, and an HTTP/1.0 request cannot use one at all.
  // (Beast itself refuses differing Content-Length values, Content-Length
  // together with Transfer-Encoding, and chunk sizes beyond 64 bits.)
  base::Error FramingError() const;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, boost::system::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field f, boost::beast::string_view name, boost::beast::string_view value,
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

  const AnswerInfo& Info() const { return info_; }
  int Status() const { return info_.status; }
  // A refusal for an answer whose framing cannot be trusted, checked once the
  // head is done: a Transfer-Encoding whose last coding is not chunked.
  base::Error FramingError() const;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::system::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int version, boost::system::error_code&) override {
    info_.status = code;
    info_.version = version;
  }
  void on_field_impl(boost::beast::http::field f, boost::beast::string_view name, boost::beast::string_view value,
                     boost::system::error_code&) override {
    if (is_header_done()) return;  // a trailer field
    NoteField(f, name, value);
    if (f == boost::beast::http::field::transfer_encoding) info_.transferEncoding = true;
  }

  AnswerInfo info_;
};

// Whether the first chunk-size line of a chunked body that begins with `body`
// gives a size that does not fit 64 bits. Only what is there is looked at.
bool FirstChunkSizeOverflows(std::string_view body);

// The text of a framing failure as a client is told it.
std::string FramingErrorText(const boost::system::error_code& ec);
// The same for an answer that cannot be framed.
std::string AnswerFramingErrorText(const boost::system::error_code& ec);
// The text of a request's chunk line (size and extensions) or trailer section
// that is not whole within kMaxHeadSize bytes: it is bounded as a head is.
std::string ChunkLineTooLongText();

}  // namespace vireo::http
