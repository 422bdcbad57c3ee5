// The answer side of one plain-HTTP request as a state machine over the
// destination's bytes: which of them may reach the client, in what form, and
// how the answer ends. No I/O here.
#pragma once

#include "http/framing.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vireo::http {

// What the proxy knows of the request that an answer answers.
struct AnsweredRequest {
  bool head = false;              // HEAD: its answers carry no body
  bool asksUpgrade = false;       // a 101 may turn the connection into a tunnel
  bool clientKeepsAlive = true;   // the client may send another request after this one
  int version = 11;               // the request's HTTP version, 10 or 11
};

// An answer is framed as the answer to its own request, or it never reaches
// the client: whatever cannot be framed (conflicting framing, a head over the
// limit, a bad status line or a status outside 100-599, folded field lines, an
// upgrade nobody asked for) fails the answer before any byte of its head goes
// on. Interim (1xx) answers
// pass on ahead of the final one. Heads go on without their hop-by-hop fields,
// with the proxy's own Connection field: "close" when the client connection
// ends after this answer (the client or the destination asked so, or the body
// runs to the end of the stream), "keep-alive" when it stays and either side
// speaks HTTP/1.0,
// "upgrade" for an upgrade that was asked for, and none otherwise. Bodies go
// on as they came.
class AnswerReader {
 public:
  enum class State {
    kReading,   // more of the answer is to come
    kAnswered,  // the final answer is complete
    kUpgraded,  // a 101 to a request that asked for it: what follows is a tunnel
    kFailed,    // the answer cannot be framed: FailText says why
  };

  explicit AnswerReader(const AnsweredRequest& request);

  // What may go on to the client after one Take: `text` first, then `raw`
  // (bytes of the input); then the caller drops the first `consumed` bytes of
  // its input.
  struct Output {
    std::string_view text;
    std::span<const std::uint8_t> raw;
    std::size_t consumed = 0;
  };
  // Takes the destination's bytes not yet dropped, from the first; bytes that
  // an earlier call took without dropping them (an unfinished head) are
  // offered again at the front. Stops at the end of an interim answer, of the
  // final answer, or of `in`.
  Output Take(std::span<const std::uint8_t> in);
  // The destination ended its stream: returns whether that completes the
  // answer (a body that runs to the end of the stream).
  bool TakeEnd();

  State GetState() const { return state_; }
  const std::string& FailText() const { return failText_; }
  // Whether some byte of the answer has been handed out by Take.
  bool Forwarded() const { return forwarded_; }
  // Once answered: whether the client connection stays for another request,
  // and whether the destination's connection may carry one (its own
  // keep-alive; bytes left after the answer are the caller's to check).
  bool KeepClient() const { return keepClient_; }
  bool KeepUpstream() const { return keepUpstream_; }
  // The client connection ends after this answer whatever the request said:
  // a final head not yet taken goes on with "close", and KeepClient is false.
  void EndClient() {
    request_.clientKeepsAlive = false;
    keepClient_ = false;
  }

 private:
  void Fail(std::string text);
  // The head is whole: checks it and writes what goes on into text_; returns
  // whether it is fit to pass.
  bool TakeHead(std::string_view head, bool& rewritten);
  void Finish();

  AnsweredRequest request_;
  std::optional<ResponseParser> parser_;
  State state_ = State::kReading;
  std::size_t pending_ = 0;  // bytes of an unfinished head taken, not yet handed out
  std::string text_;         // a rewritten head, and the body bytes that follow it
  std::string failText_;
  bool forwarded_ = false;
  bool keepClient_ = false;
  bool keepUpstream_ = false;
};

}  // namespace vireo::http
