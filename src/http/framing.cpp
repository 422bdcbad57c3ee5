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

}  // namespace

// Beast calls the on_..._impl hooks from inside put(), and these turn its views into places in the
// head through Offset and Head, so the head's bounds must be set before put() runs. Later calls,
// for the body, leave the bounds alone.
template <bool isRequest>
std::size_t FramingParser<isRequest>::PutBytes(std::span<const std::uint8_t> bytes, boost::system::error_code& ec) {
  if (this->is_done()) {
    ec = beast::http::error::stale_parser;
    return 0;
  }
  const bool inHead = !this->is_header_done();
  if (inHead) {
    // Bytes taken earlier lie directly before this piece: after 20 taken bytes, the head begins 20
    // before bytes.data().
    headStart_ = reinterpret_cast<const char*>(bytes.data()) - headTaken_;
    headEnd_ = reinterpret_cast<const char*>(bytes.data() + bytes.size());
  }
  // Until its end, the head is taken on its own (the parser is not eager), so
  // that its size is known and it can be rewritten before its body follows;
  // the body then goes in as large pieces as arrive.
  const std::size_t n = this->put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  // inHead was read before put(), so the call that ends the head is still counted. The count also
  // grows when ec is need_more, since the next call finds headStart_ from it.
  if (inHead) {
    headTaken_ += n;
    if (this->is_header_done()) {
      headSize_ = headTaken_;
      this->eager(true);
      // A line end followed by a space or a tab continues a field line
      // (obsolete line folding); Beast joins such values out of place.
      const std::string_view head(headStart_, headSize_);
      // The LF of the blank line is the head's last byte, hence the bound check. In "A: b\r\n
      // c\r\n" the LF at 5 is followed by a space at 6, which sets folded_ and ends the search.
      for (std::size_t at = head.find('\n'); at != std::string_view::npos && !folded_; at = head.find('\n', at + 1)) {
        folded_ = at + 1 < head.size() && (head[at + 1] == ' ' || head[at + 1] == '\t');
      }
    }
  }
  return n;
}

template <bool isRequest>
std::uint32_t FramingParser<isRequest>::Offset(beast::string_view part) {
  const char* at = part.data();
  // A view outside the bounds has no place in the head. The 0 returned is a filler, so Folded()
  // must be asked before the offsets are used.
  if (at < headStart_ || at + part.size() > headEnd_) {
    folded_ = true;
    return 0;
  }
  return static_cast<std::uint32_t>(at - headStart_);
}

template <bool isRequest>
void FramingParser<isRequest>::NoteField(beast::http::field f, beast::string_view name, beast::string_view value) {
  FieldLine line;
  line.id = f;
  line.name = Offset(name);
  line.nameSize = static_cast<std::uint32_t>(name.size());
  // An empty view need not point into the head, and Offset would then report a fold. The place
  // after the colon is used: "Host:" at 30 gets value 35.
  line.value = value.empty() ? line.name + line.nameSize + 1 : Offset(value);
  line.valueSize = static_cast<std::uint32_t>(value.size());
  fields_.push_back(line);
}

template class FramingParser<true>;
template class FramingParser<false>;

std::size_t RequestParser::Put(std::span<const std::uint8_t> bytes, boost::system::error_code& ec) {
  return PutBytes(bytes, ec);
}

base::Error RequestParser::FramingError() const {
  // Beast's chunked() goes by the last coding: "gzip, chunked" passes, "gzip" is refused. An empty
  // Error means no refusal.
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

void RequestParser::on_request_impl(beast::http::verb, beast::string_view method, beast::string_view target,
                                    int version, boost::system::error_code&) {
  info_.method = Head(method);
  info_.target = Head(target);
  info_.version = version;
}

void RequestParser::on_field_impl(beast::http::field f, beast::string_view name, beast::string_view value,
                                  boost::system::error_code&) {
  if (is_header_done()) return;  // a trailer field: what the head says stays as it said
  NoteField(f, name, value);
  if (f == beast::http::field::transfer_encoding) info_.transferEncoding = true;
  if (f == beast::http::field::upgrade) info_.upgradeField = true;
  if (f == beast::http::field::host && info_.hosts++ == 0) info_.host = Head(value);
  if (f == beast::http::field::proxy_authorization && info_.proxyAuthorizations++ == 0) {
    info_.proxyAuthorization = Head(value);
  }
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
  // Beast wants skip() called before the first bytes are put; the message is then done where its
  // head ends.
  if (toHead) skip(true);
}

base::Error ResponseParser::FramingError() const {
  if (info_.transferEncoding && !chunked()) {
    return base::Error("answer framing: Transfer-Encoding does not end in chunked");
  }
  return {};
}

std::size_t ResponseParser::Put(std::span<const std::uint8_t> bytes, boost::system::error_code& ec) {
  return PutBytes(bytes, ec);
}

bool FirstChunkSizeOverflows(std::string_view body) {
  // Leading zeros add nothing, and each further hex digit is four bits, so 16 digits just fit:
  // "00FFFFFFFFFFFFFFFF" gives false, a 1 followed by 16 zeros gives true. Counting digits
  // computes no number that could overflow.
  std::size_t at = body.find_first_not_of('0');
  if (at == std::string_view::npos) return false;
  std::size_t digits = 0;
  for (; at < body.size() && std::isxdigit(static_cast<unsigned char>(body[at])); ++at) ++digits;
  return digits > 16;
}

std::string FramingErrorText(const boost::system::error_code& ec) {
  if (ec == beast::http::error::header_limit) {
    return "request head larger than " + std::to_string(kMaxHeadSize) + " bytes";
  }
  if (ec == beast::http::error::multiple_content_length) return "request body framing: differing Content-Length values";
  // Content-Length together with Transfer-Encoding can arrive under this code or the next one, so
  // both texts name it.
  if (ec == beast::http::error::bad_transfer_encoding) {
    return "request body framing: Transfer-Encoding together with Content-Length, or given twice";
  }
  if (ec == beast::http::error::bad_content_length) {
    return "request body framing: bad Content-Length, or Content-Length together with Transfer-Encoding";
  }
  return "malformed request: " + ec.message();
}

std::string ChunkLineTooLongText() {
  return "request body framing: a chunk line or trailer section larger than " + std::to_string(kMaxHeadSize) +
         " bytes";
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
