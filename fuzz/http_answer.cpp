// The answer side of a port's plain HTTP: arbitrary answers, in arbitrary
// pieces, after a request of arbitrary kind. Whatever the destination sends,
// every byte the client receives is a framed answer to its own request, without
// hop-by-hop fields, or nothing at all (the port then sends its 502 reply).
#include "http/answer_reader.hpp"

#include <boost/beast/http/error.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace {

using vireo::http::AnswerReader;
namespace beast = boost::beast;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads what the client got as a client would: interim answers, then the
// final one. `whole` says the answer must be complete, with nothing after it.
void CheckClientView(const vireo::http::AnsweredRequest& request, std::string_view got, AnswerReader::State state,
                     bool keepClient) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t begin = at;  // of this answer's head
    vireo::http::ResponseParser parser(request.head);
    boost::system::error_code ec;
    while (at < got.size() && !parser.is_done()) {
      const std::size_t n = parser.Put(Bytes(got.substr(at)), ec);
      at += n;
      if (ec == beast::http::error::need_more && n > 0) continue;
      if (ec) break;
    }
    if (ec && ec != beast::http::error::need_more) std::abort();  // the client could not frame it
    if (parser.is_header_done()) {
      // A known status, and one Content-Length field with one value.
      Check(parser.Status() >= 100 && parser.Status() <= 599);
      int lengths = 0;
      for (const vireo::http::FieldLine& f : parser.Fields()) {
        if (f.id == beast::http::field::content_length) {
          Check(++lengths == 1 && got.substr(begin + f.value, f.valueSize).find(',') == std::string_view::npos);
        }
        Check(f.id != beast::http::field::keep_alive && f.id != beast::http::field::proxy_connection &&
              f.id != beast::http::field::te);
        if (f.id == beast::http::field::upgrade) Check(request.asksUpgrade && parser.Status() == 101);
      }
    }
    if (!parser.is_done()) {
      // The rest of an answer the destination did not finish.
      if (state == AnswerReader::State::kAnswered && parser.is_header_done() && parser.need_eof()) {
        parser.PutEof(ec);
        Check(!ec && at == got.size() && !keepClient);
        return;
      }
      Check(state != AnswerReader::State::kAnswered && state != AnswerReader::State::kUpgraded);
      Check(at == got.size());
      return;
    }
    const int status = parser.Status();
    if (status == 101) {
      Check(state == AnswerReader::State::kUpgraded && request.asksUpgrade && at == got.size());
      return;
    }
    if (status >= 100 && status < 200) continue;
    // The final answer: nothing follows it.
    Check(at == got.size());
    if (state == AnswerReader::State::kAnswered) Check(parser.keep_alive() == keepClient);
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  vireo::http::AnsweredRequest request;
  request.head = data[0] & 1;
  request.asksUpgrade = data[0] & 2;
  request.clientKeepsAlive = data[0] & 4;
  request.version = data[0] & 8 ? 10 : 11;
  const bool eof = data[0] & 16;
  const std::size_t piece = 1 + data[1];
  const std::string answer(reinterpret_cast<const char*>(data + 2), size - 2);

  AnswerReader reader(request);
  std::string held;
  std::string client;
  std::size_t at = 0;
  while (reader.GetState() == AnswerReader::State::kReading) {
    if (at < answer.size()) {
      held += answer.substr(at, piece);
      at += piece;
    }
    const AnswerReader::Output out = reader.Take(Bytes(held));
    Check(out.consumed <= held.size());
    client += out.text;
    client.append(reinterpret_cast<const char*>(out.raw.data()), out.raw.size());
    held.erase(0, out.consumed);
    if (out.consumed == 0 && at >= answer.size()) break;
  }
  if (eof && reader.GetState() == AnswerReader::State::kReading && held.empty()) reader.TakeEnd();
  const AnswerReader::State state = reader.GetState();
  Check(reader.Forwarded() == !client.empty());
  if (state == AnswerReader::State::kFailed && !reader.Forwarded()) return 0;  // the 502 reply, and no answer byte
  CheckClientView(request, client, state, reader.KeepClient());
  return 0;
}
