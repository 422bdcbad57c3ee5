// Tests of the answer side of a plain-HTTP request: what reaches the client of
// each answer, and how the answer ends.
#include "http/answer_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vireo::http {
namespace {

using State = AnswerReader::State;

// What one run of Feed produced: the bytes sent on, the final state of the reader and its verdict
// on reusing either connection.
struct Relayed {
  std::string client;  // what went on to the client
  State state = State::kReading;
  std::string failText;
  bool keepClient = false;
  bool keepUpstream = false;
  std::size_t left = 0;  // bytes not taken
};

// Feeds `answer` in pieces of `piece` bytes as a socket might deliver them,
// keeping what was not dropped at the front as the port does; `eof` ends the
// stream after the last byte.
Relayed Feed(const AnsweredRequest& request, const std::string& answer, std::size_t piece, bool eof) {
  AnswerReader reader(request);
  Relayed run;
  std::string held;
  for (std::size_t at = 0; at < answer.size() || !held.empty();) {
    if (at < answer.size()) {
      held += answer.substr(at, piece);
      at += piece;
    }
    // One call to Take may consume just part of what is held, such as the head without the body.
    // It is repeated until it takes nothing, nothing is left, or the answer is decided.
    for (;;) {
      const auto out = reader.Take({reinterpret_cast<const std::uint8_t*>(held.data()), held.size()});
      run.client += std::string(out.text);
      run.client.append(reinterpret_cast<const char*>(out.raw.data()), out.raw.size());
      // Comes after both copies above, since the returned bytes may refer to the held buffer that
      // this line changes.
      held.erase(0, out.consumed);
      if (out.consumed == 0 || held.empty() || reader.GetState() != State::kReading) break;
    }
    if (reader.GetState() != State::kReading) break;
    // All input has been delivered and the reader wants none of the remainder. Without this exit,
    // the non-empty held would keep the outer loop running forever.
    if (at >= answer.size()) break;
  }
  // The end is reported only to a reader that is still reading and has taken all its bytes. An
  // incomplete head stays in held, so such a run simply finishes in kReading.
  if (eof && reader.GetState() == State::kReading && held.empty()) reader.TakeEnd();
  run.state = reader.GetState();
  run.failText = reader.FailText();
  run.keepClient = reader.KeepClient();
  run.keepUpstream = reader.KeepUpstream();
  run.left = held.size();
  return run;
}

struct AnswerCase {
  // Becomes part of the test's name through the generator at the end of the suite, so it must be
  // unique and made of letters and digits.
  const char* name;
  AnsweredRequest request;
  std::string answer;
  bool eof;
  std::string client;  // what the client gets
  State state;
  bool keepClient;
  bool keepUpstream;
};

class AnswerReaderTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerReaderTest, FramesEachAnswer) {
  const AnswerCase& c = GetParam();
  // Whole, and a byte at a time: TCP may split anywhere.
  for (const std::size_t piece : {c.answer.size() + 1, std::size_t{1}}) {
    // A piece one byte longer than the answer delivers it whole, and a piece of 1 splits it at
    // every possible place, including inside line ends and chunk sizes. Both must give the same
    // result.
    const Relayed run = Feed(c.request, c.answer, piece, c.eof);
    SCOPED_TRACE(piece);
    EXPECT_EQ(run.client, c.client);
    EXPECT_EQ(run.state, c.state) << run.failText;
    // The keep flags are compared for completed answers only. In rows that end in another state,
    // their values are not checked.
    if (c.state == State::kAnswered) {
      EXPECT_EQ(run.keepClient, c.keepClient);
      EXPECT_EQ(run.keepUpstream, c.keepUpstream);
    }
  }
}

const AnsweredRequest kGet{};
// The values go by position: whether the request was a HEAD, whether it asked for an upgrade,
// whether the client wants to keep its connection, and the HTTP version as 11 or 10. The default
// used by kGet acts like a plain HTTP/1.1 request on a kept connection.
const AnsweredRequest kHead{true, false, true, 11};
const AnsweredRequest kUpgrade{false, true, true, 11};
const AnsweredRequest kGetThenClose{false, false, false, 11};
const AnsweredRequest kGet10{false, false, true, 10};
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerReaderTest,
    ::testing::Values(
        AnswerCase{"PlainAnswerPassesUnchanged", kGet, kOk, false, kOk, State::kAnswered, true, true},
        AnswerCase{"HopByHopFieldsLeftBehind", kGet,
                   "HTTP/1.1 200 OK\r\nConnection: keep-alive, X-Secret\r\nKeep-Alive: timeout=5\r\n"
                   "X-Secret: s\r\nTE: x\r\nProxy-Connection: x\r\nContent-Length: 5\r\n\r\nhello",
                   false, kOk, State::kAnswered, true, true},
        AnswerCase{"UpstreamCloseClosesTheClient", kGet,
                   "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello", false,
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", State::kAnswered,
                   false, false},
        AnswerCase{"Http10AnswerWithoutKeepAliveClosesTheClient", kGet,
                   "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", false,
                   "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", State::kAnswered,
                   false, false},
        AnswerCase{"Http10KeptAnswerSaysKeepAlive", kGet,
                   "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello", false,
                   "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello", State::kAnswered,
                   true, true},
        AnswerCase{"Http10ClientHearsKeepAlive", kGet10, kOk, false,
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello", State::kAnswered,
                   true, true},
        AnswerCase{"ClientThatAskedToCloseHearsClose", kGetThenClose, kOk, false,
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", State::kAnswered,
                   false, true},
        AnswerCase{"BodyToTheEndOfTheStreamClosesTheClient", kGet, "HTTP/1.1 200 OK\r\n\r\nall of it", true,
                   "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", State::kAnswered, false, false},
        AnswerCase{"InterimThenFinal", kGet, "HTTP/1.1 100 Continue\r\n\r\n" + kOk, false,
                   "HTTP/1.1 100 Continue\r\n\r\n" + kOk, State::kAnswered, true, true},
        AnswerCase{"HeadAnswerHasNoBody", kHead, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false,
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", State::kAnswered, true, true},
        AnswerCase{"ChunkedBodyPassesAsItCame", kGet,
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", State::kAnswered,
                   true, true},
        // RFC 9110 8.6: one value, in one field, whichever way it was repeated.
        AnswerCase{"LengthListBecomesOneValue", kGet, "HTTP/1.1 200 OK\r\nContent-Length: 5 ,5\r\n\r\nhello", false,
                   kOk, State::kAnswered, true, true},
        AnswerCase{"RepeatedLengthFieldsBecomeOne", kHead,
                   "HTTP/1.1 200 OK\r\ncontent-length:5\r\nX-A: 1\r\nContent-Length: 5, 5\r\n\r\n", false,
                   "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nX-A: 1\r\n\r\n", State::kAnswered, true, true},
        AnswerCase{"AskedUpgradeBecomesATunnel", kUpgrade,
                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false,
                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n",
                   State::kUpgraded, false, false},
        // Unframeable: nothing of the answer reaches the client.
        AnswerCase{"UnaskedUpgrade", kGet, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: evil\r\n\r\nGET /", false,
                   "", State::kFailed, false, false},
        AnswerCase{"LengthAndChunked", kGet,
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false, "",
                   State::kFailed, false, false},
        AnswerCase{"TwoLengths", kGet, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
                   false, "", State::kFailed, false, false},
        AnswerCase{"LengthListThatDiffers", kGet, "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello", false,
                   "", State::kFailed, false, false},
        AnswerCase{"StatusBelow100", kGet, "HTTP/1.1 099 Odd\r\nContent-Length: 5\r\n\r\nhello", false, "",
                   State::kFailed, false, false},
        AnswerCase{"StatusAbove599", kGet, "HTTP/1.1 600 Odd\r\nContent-Length: 5\r\n\r\nhello", false, "",
                   State::kFailed, false, false},
        AnswerCase{"ChunkedThenIdentity", kGet,
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, identity\r\n\r\nhello", false, "", State::kFailed,
                   false, false},
        AnswerCase{"FoldedField", kGet, "HTTP/1.1 200 OK\r\nX-A: one\r\n two\r\nContent-Length: 5\r\n\r\nhello",
                   false, "", State::kFailed, false, false},
        AnswerCase{"HeadOverTheLimit", kGet,
                   "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\nContent-Length: 0\r\n\r\n",
                   false, "", State::kFailed, false, false},
        // A bad chunk after the head has gone on: what went is what was whole.
        AnswerCase{"BadChunkAfterTheHead", kGet,
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n", false,
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello", State::kFailed, false,
                   false},
        AnswerCase{"EndBeforeTheBody", kGet, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", true,
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", State::kReading, false, false}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST(AnswerReader, AnswersWithoutHttp11HeadsNeverPass) {
  // Bare line feeds, HTTP/0.9: fed whole they fail, fed byte by byte they
  // wait for a head that never comes, until the stream ends.
  for (const std::string answer : {"HTTP/1.1 200 OK\nContent-Length: 5\n\nhello", "hello world\r\n\r\n"}) {
    // The two sizes end differently, which is why the check below rules out kAnswered and does not
    // name one state. What they share is that no byte goes to the client.
    for (const std::size_t piece : {answer.size(), std::size_t{1}}) {
      const Relayed run = Feed(kGet, answer, piece, true);
      EXPECT_EQ(run.client, "");
      EXPECT_NE(run.state, State::kAnswered);
    }
  }
}

TEST(AnswerReader, BytesAfterTheAnswerAreNotTaken) {
  // The piece of 4096 bytes is larger than the whole input, so the reader sees the end of its
  // answer and the stray bytes in a single call and has to stop exactly after hello.
  const Relayed run = Feed(kGet, kOk + "HTTP/1.1 200 OK\r\n\r\nSTALE", 4096, false);
  EXPECT_EQ(run.client, kOk);
  EXPECT_EQ(run.state, State::kAnswered);
  // All 24 surplus bytes are still held, neither sent to the client nor swallowed, so the caller
  // can tell that the upstream sent more than was asked for.
  EXPECT_EQ(run.left, std::string("HTTP/1.1 200 OK\r\n\r\nSTALE").size());
}

TEST(AnswerReader, FailTextsNameTheFault) {
  EXPECT_EQ(Feed(kGet, "HTTP/1.1 101 Switching Protocols\r\n\r\n", 100, false).failText,
            "answer: 101 Switching Protocols to a request that asked for no upgrade");
  EXPECT_EQ(Feed(kGet, "HTTP/1.1 200 OK\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 100000, false).failText,
            "answer head larger than 65536 bytes");
  EXPECT_EQ(Feed(kGet, "HTTP/1.1 000 Zero\r\n\r\n", 100, false).failText, "answer: a status code outside 100-599");
}

// The edges of the status range pass as the statuses they are.
TEST(AnswerReader, StatusRangeEdgesPass) {
  EXPECT_EQ(Feed(kGet, "HTTP/1.1 100 Continue\r\n\r\n" + kOk, 4096, false).state, State::kAnswered);
  EXPECT_EQ(Feed(kGet, "HTTP/1.1 599 Edge\r\nContent-Length: 5\r\n\r\nhello", 4096, false).state, State::kAnswered);
}

}  // namespace
}  // namespace vireo::http
