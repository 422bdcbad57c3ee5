// The answer side of one plain-HTTP request.
#include "http/answer_reader.hpp"

#include "http/forward_head.hpp"

#include <boost/beast/http/error.hpp>

namespace vireo::http {
namespace {

namespace beast = boost::beast;

// Body bytes that arrive with a rewritten head go on in the same write, up to
// this many.
constexpr std::size_t kJoinLimit = 16 * 1024;

constexpr std::string_view kUnaskedUpgrade = "answer: 101 Switching Protocols to a request that asked for no upgrade";
constexpr std::string_view kFolded = "answer head: a field line continued on the next (obsolete line folding)";
constexpr std::string_view kBadStatus = "answer: a status code outside 100-599";

// 101 falls in this range too, so callers test for it first.
bool IsInterim(int status) { return status >= 100 && status < 200; }

}  // namespace

// The parser must know of a HEAD request: its answer may state a Content-Length and still has no
// body. It sits in an optional so that Finish can replace it.
AnswerReader::AnswerReader(const AnsweredRequest& request) : request_(request) { parser_.emplace(request.head); }

AnswerReader::Output AnswerReader::Take(std::span<const std::uint8_t> in) {
  Output out;
  // Ends the life of the text view returned by the previous Take.
  text_.clear();
  if (state_ != State::kReading) return out;
  bool rewritten = false;
  if (!parser_->is_header_done()) {
    // An unfinished head is offered again from its first byte. If 100 bytes were taken before and
    // 160 come now, the parser gets the last 60; with nothing new there is nothing to do.
    if (in.size() <= pending_) return out;
    boost::system::error_code ec;
    pending_ += parser_->Put(in.subspan(pending_), ec);
    if (!ec && !parser_->is_header_done()) ec = beast::http::error::need_more;
    // Without this, a head that does not end would be waited for without bound.
    if (ec == beast::http::error::need_more && in.size() >= kMaxHeadSize) ec = beast::http::error::header_limit;
    if (ec == beast::http::error::need_more) return out;
    if (ec) {
      Fail(AnswerFramingErrorText(ec));
      return out;
    }
    const std::size_t headSize = pending_;
    pending_ = 0;
    // On failure `consumed` is still 0 and the output empty, so no byte of the refused head goes
    // on.
    if (!TakeHead({reinterpret_cast<const char*>(in.data()), headSize}, rewritten)) return out;
    out.consumed = headSize;
  }
  // For a head of 300 bytes and 50 of body, raw covers 300 to 350 when the head was rewritten into
  // text_, and 0 to 350 when it passes unchanged.
  const std::size_t rawFrom = rewritten ? out.consumed : 0;
  if (!parser_->is_done() && out.consumed < in.size()) {
    boost::system::error_code ec;
    out.consumed += parser_->Put(in.subspan(out.consumed), ec);
    // Needing more is normal in mid-body. After a real error the bytes taken so far are still
    // handed out below, with the state at kFailed.
    if (ec && ec != beast::http::error::need_more) Fail(AnswerFramingErrorText(ec));
  }
  if (state_ == State::kReading && parser_->is_done()) Finish();
  out.raw = in.subspan(rawFrom, out.consumed - rawFrom);
  if (rewritten) {
    if (out.raw.size() <= kJoinLimit) {
      text_.append(reinterpret_cast<const char*>(out.raw.data()), out.raw.size());
      out.raw = {};
    }
    out.text = text_;
  }
  forwarded_ = forwarded_ || !out.text.empty() || !out.raw.empty();
  return out;
}

bool AnswerReader::TakeHead(std::string_view head, bool& rewritten) {
  const int status = parser_->Status();
  // RFC 9110 15: a status code is one of 100-599; a client cannot tell what
  // any other means, nor whether a body follows it.
  if (status < 100 || status > 599) {
    Fail(std::string(kBadStatus));
    return false;
  }
  if (const base::Error framing = parser_->FramingError()) {
    Fail(framing.Text());
    return false;
  }
  if (parser_->Folded()) {
    Fail(std::string(kFolded));
    return false;
  }
  if (status == 101 && !request_.asksUpgrade) {
    Fail(std::string(kUnaskedUpgrade));
    return false;
  }
  HeadEdit edit;
  if (status == 101) {
    edit.keepUpgrade = true;
    edit.connection = "upgrade";
  } else if (!IsInterim(status)) {
    // A body that runs to the end of the stream ends both connections, and
    // so does an answer that ends its own: the client hears it as it did.
    keepUpstream_ = parser_->keep_alive() && !parser_->need_eof();
    keepClient_ = request_.clientKeepsAlive && keepUpstream_;
    if (!keepClient_) {
      edit.connection = "close";
    } else if (request_.version < 11 || parser_->Info().version < 11) {
      edit.connection = "keep-alive";
    }
  }
  rewritten = WriteForwardHead(head, parser_->Fields(), edit, text_);
  return true;
}

void AnswerReader::Finish() {
  const int status = parser_->Status();
  if (status == 101) {
    state_ = State::kUpgraded;
  } else if (IsInterim(status)) {
    // The state stays kReading and pending_ is already 0, so the next Take starts on a new head.
    parser_.emplace(request_.head);  // the final answer follows
  } else {
    state_ = State::kAnswered;
  }
}

bool AnswerReader::TakeEnd() {
  if (state_ != State::kReading) return state_ == State::kAnswered;
  // A stream that ends inside a head or a counted body is cut short: the state stays kReading and
  // the result is false.
  if (parser_->is_header_done() && parser_->need_eof()) {
    boost::system::error_code ec;
    parser_->PutEof(ec);
    if (!ec) state_ = State::kAnswered;
  }
  return state_ == State::kAnswered;
}

void AnswerReader::Fail(std::string text) {
  state_ = State::kFailed;
  failText_ = std::move(text);
}

}  // namespace vireo::http
