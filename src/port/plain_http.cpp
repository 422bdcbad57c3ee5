// The plain-HTTP forward proxy of a port, request by request.
#include "port/plain_http.hpp"

#include "base/errors.hpp"
#include "base/text.hpp"
#include "http/answer_reader.hpp"
#include "http/forward_head.hpp"
#include "http/framing.hpp"
#include "http/proxy_request.hpp"
#include "http/request_policy.hpp"
#include "lines/session.hpp"
#include "net/relay.hpp"
#include "net/sockets.hpp"
#include "net/stream_io.hpp"
#include "port/dispatch.hpp"
#include "port/error_reply.hpp"
#include "port/refusals.hpp"
#include "port/tunnel.hpp"
#include "port/workers.hpp"
#include "upstream/address.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vireo::port {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// Every co_await here stands in a statement of its own, its result named before
// it is tested: GCC 12 miscompiles some co_await expressions inside an if
// condition or among a call's arguments (the frame is later resumed at a
// point it is not suspended at).

// A request head must be complete within this time of its first byte.
constexpr auto kHeadReadLimit = std::chrono::seconds(20);
// A kept-alive client that starts no new request for this long is let go.
constexpr auto kKeepAliveIdle = std::chrono::seconds(120);

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string_view Text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Bytes received from one side and not yet passed on (net/stream_io.hpp).
using net::Area;
static_assert(Area::kCapacity >= http::kMaxHeadSize, "a whole head must fit in one area");

// A refusal of the request itself, in the words the client is told.
std::string RequestError(std::string_view fault) { return std::string(kHttpRequestError) + std::string(fault); }

// The refusal for a head the client cannot complete or that does not parse:
// the request-line texts where they apply, else the framing failure's own
// text.
std::string HeadRefusal(std::string_view received, std::string_view otherwise) {
  std::string fault = http::RequestLineFault(received);
  if (fault.empty()) fault = otherwise;
  return RequestError(fault);
}

// The text of a request rule's refusal (not of kCredentials, which is denied).
std::string RequestRefusal(const http::RequestVerdict& verdict) {
  switch (verdict.fault) {
    case http::RequestFault::kFolded: return RequestError(kObsFold);
    case http::RequestFault::kHosts: return RequestError(kHosts);
    case http::RequestFault::kNoHost: return RequestError(kNoHost);
    case http::RequestFault::kChunkTooLarge: return RequestError(kChunkTooLarge);
    case http::RequestFault::kNoDestination: return RequestError(kNoDestination);
    case http::RequestFault::kWebPage: return std::string(kWebPageRefused);
    case http::RequestFault::kScheme: return std::string(kSchemeRefused);
    case http::RequestFault::kRebound: return std::string(kReboundRefused);
    default: return verdict.error.Prefixed(kHttpRequestError).Text();
  }
}

// A destination "host:port" split as the dialler splits it.
std::pair<std::string_view, std::string_view> SplitDestination(std::string_view destination) {
  const upstream::HostPort split = upstream::SplitHostPort(destination);
  return {split.host, split.port};
}

// How an answer ended.
enum class Answer {
  kKeepUpstream,   // complete; the upstream connection can carry the next request
  kCloseUpstream,  // complete; the upstream connection is done
  kCloseClient,    // the client connection ends here (the answer said so, or a failure)
  kUpgraded,       // 101: the rest is a tunnel
};

// Once the process stops, no client connection is kept alive: every answer
// whose head has not gone yet tells its client so, each connection ends after
// its answer, and kept-alive clients that wait for their next request are let
// go at once.
std::atomic<bool> keepAliveEnded{false};

class HttpClient;

// A kept-alive client that waits for its next request, on its worker's list
// for as long as it waits, so that a stop finds it. The list is the thread's
// own: a client is only ever touched from its worker's thread.
class IdleWait {
 public:
  explicit IdleWait(HttpClient* client) : client_(client) {
    if (client_ == nullptr) return;
    next_ = head;
    if (next_ != nullptr) next_->prev_ = this;
    head = this;
  }
  IdleWait(const IdleWait&) = delete;
  IdleWait& operator=(const IdleWait&) = delete;
  ~IdleWait() {
    if (client_ == nullptr) return;
    (prev_ != nullptr ? prev_->next_ : head) = next_;
    if (next_ != nullptr) next_->prev_ = prev_;
  }

  // Lets every client that waits on this thread go.
  static void LetAllGo();

 private:
  static thread_local IdleWait* head;
  HttpClient* client_;
  IdleWait* prev_ = nullptr;
  IdleWait* next_ = nullptr;
};
thread_local IdleWait* IdleWait::head = nullptr;

// One client connection, served request by request.
class HttpClient {
 public:
  HttpClient(net::BufferedConn conn, std::int64_t index, const PortContext& context, net::Deadline firstBy)
      : conn_(std::move(conn)), index_(index), context_(context), firstBy_(firstBy) {}
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient() {
    if (watch_) watch_->client = nullptr;
    CloseUpstream();
    // A client let go while it waited has nothing on its way either way: its
    // last answer went out before the wait, and nothing it sent is unread. It
    // is closed at once, not after a linger for an end of stream that a
    // client keeping the connection for later does not send.
    if (letGo_) {
      net::CloseConn(&conn_);
    } else {
      net::CloseGracefully(std::move(conn_));
    }
  }

  asio::awaitable<void> Run();

  // The process stops while the client waits for its next request: the wait
  // ends now.
  void LetGo() {
    letGo_ = true;
    conn_.CancelRead();
  }

 private:
  // Where the session stands. Each request goes from kReadingHead through
  // kDialling (when no kept connection serves it) and kSendingHead to
  // kAwaitingAnswer, or to kSendingBody while its body goes up, and on to
  // kRelayingAnswer once a byte of its answer has reached the client; then to
  // the next request, kTunnel or kClosing.
  enum class Phase {
    kReadingHead,
    kDialling,
    kSendingHead,
    kSendingBody,          // the body goes up, and nothing of the answer has reached the client
    kSendingBodyAnswered,  // the body goes up while the answer already comes down (an interim one, or early)
    kAwaitingAnswer,       // the request is whole upstream, and nothing of the answer has reached the client
    kRelayingAnswer,       // the request is whole upstream, and its answer has begun
    kTunnel,               // the connection is a byte relay now
    kClosing,              // the client has its last word (a refusal, a failed answer), or it is going away
  };
  bool BodyGoing() const { return phase_ == Phase::kSendingBody || phase_ == Phase::kSendingBodyAnswered; }
  bool AnswerBegun() const {
    return phase_ == Phase::kSendingBodyAnswered || phase_ == Phase::kRelayingAnswer || phase_ == Phase::kClosing;
  }
  // Some byte of the answer, or the error reply in its place, reaches the
  // client now.
  void AnswerBegins() {
    if (phase_ == Phase::kSendingBody) phase_ = Phase::kSendingBodyAnswered;
    if (phase_ == Phase::kSendingHead || phase_ == Phase::kAwaitingAnswer) phase_ = Phase::kRelayingAnswer;
  }

  enum class Head { kReady, kEnded, kRefused };
  // On which upstream connection a request head went out, if it did.
  enum class HeadSent {
    kFailed,   // it did not: the client has its reply, and the connection ends
    kOnFresh,  // on a connection dialled for it
    kOnKept,   // on the kept connection of an earlier request
  };

  asio::awaitable<Head> ReadHead(http::RequestParser& parser, bool first, std::size_t& size);
  // The port's facts for the request rules.
  http::PortFacts FactsFor(const http::RequestInfo& info) const;
  asio::awaitable<void> RefuseRequest(const http::RequestVerdict& verdict);
  // Hands a CONNECT request, and the client with it, to the tunnel.
  asio::awaitable<void> HandOverConnect(std::size_t headSize, std::string destination);
  // Sends one request on and its answer back; returns whether the client
  // connection goes on to a next request.
  asio::awaitable<bool> Exchange(http::RequestParser& parser, std::size_t headSize,
                                 const http::RequestVerdict& verdict);
  asio::awaitable<HeadSent> SendHead(const std::string& destination, bool resendable, bool rewritten);
  asio::awaitable<Answer> AwaitAnswer(http::RequestParser& parser, const http::AnsweredRequest& request,
                                      bool retryable);
  asio::awaitable<bool> Connect(std::string destination);
  // Sends the request head once more, on a fresh connection to destination:
  // the kept connection it went out on failed before any answer. Nothing when
  // the dial is refused (the client has its refusal), else how the send went.
  asio::awaitable<std::optional<error_code>> Resend(std::string destination);
  asio::awaitable<error_code> SendBody(http::RequestParser& parser);
  asio::awaitable<Answer> RelayAnswer(const http::AnsweredRequest& request, bool retryable);
  // Tells the client that its answer failed at the gateway, with the error
  // reply when no byte of the answer has reached it yet; both connections end.
  asio::awaitable<Answer> AnswerFailed(int status, std::string_view msg);
  // Whether the kept upstream connection may carry another request: nothing
  // waits on it, and it has not ended.
  bool UpstreamIsClean();
  asio::awaitable<void> Tunnel();
  // Ends a request body's transfer that is still going on when the answer is
  // complete or has failed.
  void StopBody();
  void CloseUpstream();
  bool UpstreamOpen() { return up_ && up_.Socket().is_open(); }
  // The refusal, which ends the connection: the client handle goes with it.
  asio::awaitable<void> RefuseClient(std::string_view msg) {
    StopWatching();
    phase_ = Phase::kClosing;
    return Refuse(std::move(conn_), msg);
  }

  // While an answer is awaited or relayed and nothing else reads the client
  // (kAwaitingAnswer, kRelayingAnswer), a wait on its socket notices a client
  // that goes away: a reset ends both connections at once, an end of its
  // stream is left for the next head's read to find (the answer still goes
  // back, then the connection ends). A client that already sent more bytes
  // is there.
  struct Watch {
    HttpClient* client = nullptr;
    bool armed = false;
    std::uint64_t round = 0;  // a wait of an earlier round is stale
  };
  bool Watched() const { return phase_ == Phase::kAwaitingAnswer || phase_ == Phase::kRelayingAnswer; }
  void WatchClient();
  void StopWatching();
  void LookAtClient();

  // Writes to the upstream and to the client, counted as the port's bytes up
  // and down.
  asio::awaitable<error_code> SendUp(std::span<const std::uint8_t> bytes) {
    return SendAll(up_, bytes, base::BytesUp(conn_.Counters()));
  }
  asio::awaitable<error_code> SendDown(std::span<const std::uint8_t> bytes) {
    return SendAll(conn_, bytes, base::BytesDown(conn_.Counters()));
  }
  // SendDown of bytes that stand in upIn_. The upstream may be closed while
  // the write waits for the client (its body failed, or the client reset):
  // the area then keeps its block until the write is done with it, and is
  // emptied after.
  asio::awaitable<error_code> SendDownFromUpstream(std::span<const std::uint8_t> bytes) {
    upInSending_ = true;
    const error_code sent = co_await SendDown(bytes);
    upInSending_ = false;
    if (!UpstreamOpen()) DropUpstreamBytes();
    co_return sent;
  }
  // What of an answer's output did not go to the client at once, the
  // rewritten text first; SendDownFromUpstream sends it. Costs no coroutine
  // when the socket takes it all.
  struct Unsent {
    error_code ec;
    std::span<const std::uint8_t> text;
    std::span<const std::uint8_t> raw;
  };
  Unsent SendOutputNow(const http::AnswerReader::Output& out) {
    Unsent rest;
    rest.ec = SendDownNow(Bytes(out.text), rest.text);
    rest.raw = out.raw;
    if (!rest.ec && rest.text.empty()) rest.ec = SendDownNow(out.raw, rest.raw);
    return rest;
  }
  void DropUpstreamBytes() {
    upIn_.Consume(upIn_.Data().size());
    upIn_.ReleaseIfEmpty();
  }
  // The same for the hot paths: what the socket takes at once goes without a
  // coroutine of its own, and only a rest left in `rest` needs SendUp or
  // SendDown.
  error_code SendUpNow(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t>& rest) {
    return SendNow(up_, bytes, base::BytesUp(conn_.Counters()), rest);
  }
  error_code SendDownNow(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t>& rest) {
    return SendNow(conn_, bytes, base::BytesDown(conn_.Counters()), rest);
  }

  net::BufferedConn conn_;
  std::int64_t index_;
  const PortContext& context_;
  net::Deadline firstBy_;         // the first head must be whole by then
  std::optional<lines::Session> session_;  // read once, at the first request
  Phase phase_ = Phase::kReadingHead;
  Area in_;                         // from the client
  net::BufferedConn up_;            // the upstream connection, while one is open
  std::string upDest_;              // its destination
  Area upIn_;                       // from the upstream
  std::string sentHead_;            // the head as forwarded, for one resend on a fresh connection
  bool upInSending_ = false;        // a write to the client reads from upIn_
  std::shared_ptr<Watch> watch_;    // made at the first wait on the client
  bool letGo_ = false;              // the stop ended its wait for the next request
};

void IdleWait::LetAllGo() {
  for (IdleWait* wait = head; wait != nullptr;) {
    IdleWait* next = wait->next_;
    wait->client_->LetGo();
    wait = next;
  }
}

asio::awaitable<void> HttpClient::Run() {
  for (bool first = true;; first = false) {
    phase_ = Phase::kReadingHead;
    http::RequestParser parser;
    std::size_t headSize = 0;
    const Head head_read = co_await ReadHead(parser, first, headSize);
    if (head_read != Head::kReady) co_return;
    const http::RequestVerdict verdict =
        http::JudgeRequest(parser, Text(in_.Data().subspan(headSize)), FactsFor(parser.Info()));
    if (verdict.fault != http::RequestFault::kNone) {
      co_await RefuseRequest(verdict);
      co_return;
    }
    if (verdict.connect) {
      co_await HandOverConnect(headSize, verdict.destination);
      co_return;
    }
    if (first) {
      std::string_view refusal;
      session_ = LoadSession(context_, index_, refusal);
      if (!session_) {
        co_await RefuseClient(refusal);
        co_return;
      }
    }
    const bool next = co_await Exchange(parser, headSize, verdict);
    if (!next) co_return;
  }
}

http::PortFacts HttpClient::FactsFor(const http::RequestInfo& info) const {
  // Every request on the connection carries the port's credentials, when it
  // has any; they never go further (the head's rewrite leaves them out).
  const PortCredentials& credentials = context_.settings.access.credentials;
  const bool admitted = !credentials.Required() || (info.proxyAuthorizations == 1 &&
                                                    ProxyAuthorizationMatches(info.proxyAuthorization, credentials));
  return {index_, admitted, &SplitDestination};
}

asio::awaitable<void> HttpClient::RefuseRequest(const http::RequestVerdict& verdict) {
  if (verdict.fault != http::RequestFault::kCredentials) {
    co_await RefuseClient(RequestRefusal(verdict));
    co_return;
  }
  phase_ = Phase::kClosing;
  co_await Deny(std::move(conn_), index_, Denial::kCredentials);
}

asio::awaitable<void> HttpClient::HandOverConnect(std::size_t headSize, std::string destination) {
  // Whatever the client sent after the head goes first.
  phase_ = Phase::kTunnel;
  in_.Consume(headSize);
  const std::string after(Text(in_.Data()));
  in_.Consume(after.size());
  in_.ReleaseIfEmpty();
  CloseUpstream();
  co_await ServeConnect(std::move(conn_), index_, context_, std::move(session_), std::move(destination), after);
}

asio::awaitable<bool> HttpClient::Exchange(http::RequestParser& parser, std::size_t headSize,
                                           const http::RequestVerdict& verdict) {
  // The head as it goes on: origin form and the target's Host for an
  // absolute target, the hop-by-hop fields of the client's connection left
  // behind, and this proxy's own word on the upstream connection.
  const bool rewritten = http::WriteRequestHead(Text(in_.Data().first(headSize)), parser, sentHead_);
  in_.Consume(headSize);
  // Nothing waits in the area while the answer is awaited: its block goes
  // back to the pool for the other connections of this thread.
  in_.ReleaseIfEmpty();
  const HeadSent sent = co_await SendHead(verdict.destination, verdict.resendable, rewritten);
  if (sent == HeadSent::kFailed) co_return false;
  const Answer answer = co_await AwaitAnswer(parser, verdict.answered, sent == HeadSent::kOnKept && verdict.resendable);
  sentHead_.clear();
  if (answer == Answer::kUpgraded) {
    phase_ = Phase::kTunnel;
    conn_.SetReadDeadline({});
    co_await Tunnel();
    co_return false;
  }
  if (answer == Answer::kCloseClient || keepAliveEnded.load(std::memory_order_relaxed)) {
    phase_ = Phase::kClosing;
    co_return false;
  }
  if (answer == Answer::kCloseUpstream) CloseUpstream();
  in_.ReleaseIfEmpty();
  upIn_.ReleaseIfEmpty();
  co_return true;
}

asio::awaitable<HttpClient::HeadSent> HttpClient::SendHead(const std::string& destination, bool resendable,
                                                           bool rewritten) {
  const bool kept = up_ && upDest_ == destination && UpstreamIsClean();
  if (!kept) {
    phase_ = Phase::kDialling;
    const bool connected = co_await Connect(destination);
    if (!connected) co_return HeadSent::kFailed;
  }
  phase_ = Phase::kSendingHead;
  std::span<const std::uint8_t> unsent;
  error_code ec = SendUpNow(Bytes(sentHead_), unsent);
  if (!ec && !unsent.empty()) ec = co_await SendUp(unsent);
  if (!ec) co_return kept ? HeadSent::kOnKept : HeadSent::kOnFresh;
  if (kept) {
    // The kept connection failed under the request; part of it may have
    // reached the destination.
    if (!resendable) {
      co_await AnswerFailed(502, std::string(kNotResent) + base::ErrorText(ec));
      co_return HeadSent::kFailed;
    }
    const std::optional<error_code> resent = co_await Resend(destination);
    if (!resent) co_return HeadSent::kFailed;
    if (!*resent) co_return HeadSent::kOnFresh;
    ec = *resent;
  }
  co_await RefuseClient(std::string(rewritten ? kRewrittenWriteError : kHeadWriteError) + base::ErrorText(ec));
  co_return HeadSent::kFailed;
}

asio::awaitable<Answer> HttpClient::AwaitAnswer(http::RequestParser& parser, const http::AnsweredRequest& request,
                                                bool retryable) {
  Answer answer;
  if (parser.is_done()) {
    // A kept connection that ends before answering a resendable request
    // that was sent whole is tried once more on a fresh connection.
    phase_ = Phase::kAwaitingAnswer;
    answer = co_await RelayAnswer(request, retryable);
  } else {
    // The body goes up while the answer comes down: an interim answer such
    // as 100 Continue may have to reach the client before it sends its body.
    // A body may take its time.
    conn_.SetReadDeadline({});
    phase_ = Phase::kSendingBody;
    auto [body_ec, relayed] = co_await (SendBody(parser) && RelayAnswer(request, false));
    answer = body_ec || !parser.is_done() ? Answer::kCloseClient : relayed;
  }
  StopWatching();
  co_return answer;
}

asio::awaitable<HttpClient::Head> HttpClient::ReadHead(http::RequestParser& parser, bool first, std::size_t& size) {
  // The first head was started by the receive that told the protocol; a later
  // one starts with its first byte, until which the client may stay idle.
  net::Deadline headBy = first || !in_.Empty() ? Clock::now() + kHeadReadLimit : net::Deadline{};
  if (first) headBy = std::min(headBy, firstBy_);
  // The limit in force goes on the connection only before a receive: a head
  // that is already here whole needs none. The one left on the connection
  // then is the caller's to lift before it reads the client again.
  net::Deadline bound;
  // The parser may take the request line before the rest has arrived; the
  // head stays in the area whole all the same, for the rewrite.
  std::size_t parsed = 0;
  for (;;) {
    if (!first && parsed == 0) {
      // Blank lines before a request line are skipped.
      std::size_t blank = 0;
      for (std::uint8_t c : in_.Data()) {
        if (c != '\r' && c != '\n') break;
        ++blank;
      }
      in_.Consume(blank);
    }
    if (in_.Data().size() > parsed) {
      if (headBy == net::Deadline{}) headBy = Clock::now() + kHeadReadLimit;
      error_code ec;
      parsed += parser.Put(in_.Data().subspan(parsed), ec);
      if (!ec) {
        size = parsed;
        co_return Head::kReady;
      }
      if (ec == beast::http::error::need_more && in_.Data().size() >= http::kMaxHeadSize) {
        ec = beast::http::error::header_limit;
      }
      if (ec != beast::http::error::need_more) {
        co_await RefuseClient(HeadRefusal(Text(in_.Data()), http::FramingErrorText(ec)));
        co_return Head::kRefused;
      }
    }
    // No byte of the next request yet: the client is idle, and a stop lets
    // it go.
    const bool idle = headBy == net::Deadline{};
    if (idle && keepAliveEnded.load(std::memory_order_relaxed)) {
      letGo_ = true;
      co_return Head::kEnded;
    }
    const net::Deadline by = idle ? Clock::now() + kKeepAliveIdle : headBy;
    if (by != bound) {
      conn_.SetReadDeadline(by);
      bound = by;
    }
    const IdleWait listed(idle ? this : nullptr);
    const error_code ec = co_await Receive(conn_, in_);
    if (!ec) {
      letGo_ = false;  // a request came all the same: it is answered, then the connection ends
      continue;
    }
    if (in_.Empty() && !first && (ec == asio::error::eof || ec == asio::error::timed_out)) {
      co_return Head::kEnded;  // the client is done, or stayed idle too long
    }
    std::string refusal;
    if (ec == asio::error::eof) {
      refusal = HeadRefusal(Text(in_.Data()), base::kUnexpectedEOF);
    } else {
      refusal = RequestError(std::string(kHttpReadError) + base::ErrorText(ec));
    }
    co_await RefuseClient(refusal);
    co_return Head::kRefused;
  }
}

asio::awaitable<bool> HttpClient::Connect(std::string destination) {
  CloseUpstream();
  UpstreamDial dialed = co_await DialThroughNode(index_, context_, *session_, destination, conn_.Counters());
  if (!dialed.err.empty()) {
    co_await RefuseClient(dialed.err);
    co_return false;
  }
  up_ = net::NewBufferedConn(std::move(dialed.conn), dialed.early);
  upDest_ = std::move(destination);
  co_return true;
}

asio::awaitable<std::optional<error_code>> HttpClient::Resend(std::string destination) {
  const bool connected = co_await Connect(std::move(destination));
  if (!connected) co_return std::nullopt;
  const error_code sent = co_await SendUp(Bytes(sentHead_));
  co_return sent;
}

asio::awaitable<error_code> HttpClient::SendBody(http::RequestParser& parser) {
  error_code failed;
  std::string fault;  // the client broke the body's framing
  while (!parser.is_done()) {
    if (!in_.Empty()) {
      error_code ec;
      const std::size_t n = parser.Put(in_.Data(), ec);
      if (n > 0) {
        failed = co_await SendUp(in_.Data().first(n));
        if (failed) break;
        in_.Consume(n);
      }
      if (parser.is_done()) break;
      if (ec && ec != beast::http::error::need_more) {
        failed = ec;
        break;
      }
      if (!ec && !in_.Empty()) continue;
      // A chunk line (size and extensions) or a trailer section is bounded
      // as a head is: one that fills the area would never end.
      if (ec == beast::http::error::need_more && in_.Data().size() >= http::kMaxHeadSize) {
        failed = beast::http::error::header_limit;
        fault = http::ChunkLineTooLongText();
        break;
      }
    }
    failed = co_await Receive(conn_, in_);
    if (failed) break;
  }
  if (failed) {
    // A body that cannot be passed on whole leaves the upstream with a
    // request it cannot finish. A body that breaks its own framing is the
    // client's fault: it hears so, unless its answer has begun.
    if (fault.empty() && failed.category() == beast::http::make_error_code(beast::http::error::need_more).category()) {
      fault = http::FramingErrorText(failed);
    }
    const bool refused = !fault.empty() && !AnswerBegun();  // the reply below is then the client's answer
    phase_ = Phase::kClosing;
    CloseUpstream();
    if (refused) co_await RefuseClient(RequestError(fault));
  } else if (phase_ == Phase::kSendingBody) {
    // The answer head is due from the end of the request, and the client is
    // watched from now on.
    up_.SetReadDeadline(Clock::now() + context_.settings.limits.answer.head);
    phase_ = Phase::kAwaitingAnswer;
    WatchClient();
  } else if (phase_ == Phase::kSendingBodyAnswered) {
    phase_ = Phase::kRelayingAnswer;
  }
  co_return failed;
}

asio::awaitable<Answer> HttpClient::RelayAnswer(const http::AnsweredRequest& request, bool retryable) {
  std::optional<http::AnswerReader> reader(std::in_place, request);
  const AnswerTimeLimits& limits = context_.settings.limits.answer;
  // While a body is still on its way up, the answer head's time has not
  // begun; SendBody starts it.
  up_.SetReadDeadline(BodyGoing() ? net::Deadline{} : Clock::now() + limits.head);
  Answer end = Answer::kCloseClient;
  for (;;) {
    if (!upIn_.Empty()) {
      if (keepAliveEnded.load(std::memory_order_relaxed)) reader->EndClient();
      const http::AnswerReader::Output out = reader->Take(upIn_.Data());
      if (!out.text.empty() || !out.raw.empty()) {
        AnswerBegins();
        const Unsent rest = SendOutputNow(out);
        error_code sent = rest.ec;
        for (const std::span<const std::uint8_t> part : {rest.text, rest.raw}) {
          if (!sent && !part.empty()) sent = co_await SendDownFromUpstream(part);
        }
        if (sent) break;
        // The upstream was closed while the write waited, and its bytes are
        // gone with it: nothing more of this answer can follow.
        if (!UpstreamOpen()) break;
      }
      upIn_.Consume(out.consumed);
      const http::AnswerReader::State state = reader->GetState();
      if (state == http::AnswerReader::State::kFailed) {
        end = co_await AnswerFailed(502, reader->FailText());
        break;
      }
      if (state == http::AnswerReader::State::kUpgraded) {
        end = Answer::kUpgraded;
        break;
      }
      if (state == http::AnswerReader::State::kAnswered) {
        // Bytes after a complete answer belong to no request.
        if (!reader->KeepClient()) {
          end = Answer::kCloseClient;
        } else {
          end = reader->KeepUpstream() && upIn_.Empty() ? Answer::kKeepUpstream : Answer::kCloseUpstream;
        }
        break;
      }
      // An interim answer ended, and the next one follows. (A head never
      // fills the area: the reader fails one over the limit first.)
      if (out.consumed > 0 && !upIn_.Empty()) continue;
    }
    // Between the bytes of an answer that has begun, each wait has its own
    // limit; before, the head's limit runs from the end of the request.
    if (reader->Forwarded()) up_.SetReadDeadline(Clock::now() + limits.body);
    WatchClient();
    const error_code ec = co_await Receive(up_, upIn_);
    if (!ec) continue;
    // The request's body could not be passed on, or the client went away,
    // and its upstream is closed already: the connection just ends.
    if (!UpstreamOpen()) break;
    if (ec == asio::error::eof && upIn_.Empty() && reader->TakeEnd()) {
      end = Answer::kCloseClient;  // the end of the stream was the end of the body
      break;
    }
    if (ec == asio::error::timed_out) {
      end = co_await AnswerFailed(504, reader->Forwarded() ? kAnswerStalled : kNoAnswerInTime);
      break;
    }
    if (retryable && !reader->Forwarded() && upIn_.Empty()) {
      retryable = false;
      const std::optional<error_code> resent = co_await Resend(upDest_);
      if (!resent) co_return Answer::kCloseClient;  // refused already
      if (!*resent) {
        reader.emplace(request);
        up_.SetReadDeadline(Clock::now() + limits.head);
        continue;
      }
    }
    // The upstream failed before the answer was whole.
    end = co_await AnswerFailed(502, std::string(kNoAnswer) + base::ErrorText(ec));
    break;
  }
  if (BodyGoing()) StopBody();
  co_return end;
}

asio::awaitable<Answer> HttpClient::AnswerFailed(int status, std::string_view msg) {
  CloseUpstream();
  LogRefusal(index_, msg);
  if (!AnswerBegun()) {
    AnswerBegins();
    if (base::Traffic* traffic = conn_.Counters()) traffic->refusals.fetch_add(1, std::memory_order_relaxed);
    const std::string reply = GatewayReplyText(status, msg);
    co_await SendDown(Bytes(reply));
  }
  co_return Answer::kCloseClient;
}

bool HttpClient::UpstreamIsClean() {
  // One byte looked at without taking it, and without a wait: a byte means
  // stray data that would pass for the next answer, zero the end of the
  // stream; only "nothing yet" leaves the connection fit for reuse.
  if (!UpstreamOpen() || up_.Buffered() > 0) return false;
  std::uint8_t byte;
  const ssize_t n = ::recv(up_.Socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void HttpClient::WatchClient() {
  if (!Watched() || !in_.Empty() || conn_.Buffered() > 0) return;
  if (!watch_) watch_ = std::make_shared<Watch>(Watch{this, false});
  if (watch_->armed) return;
  LookAtClient();
}

void HttpClient::LookAtClient() {
  // A look without a wait first: the wait below ends only at the next event
  // on the socket, and bytes that are already there raise none.
  std::uint8_t byte;
  const ssize_t n = ::recv(conn_.Socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return;  // the client sent more (it is there), or ended its stream (the next head's read finds that)
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    // Reset: the answer has nobody to go to.
    CloseUpstream();
    return;
  }
  watch_->armed = true;
  conn_.Socket().async_wait(tcp::socket::wait_read,
                            [watch = watch_, round = watch_->round](const error_code& ec) {
                              if (round != watch->round) return;
                              watch->armed = false;
                              HttpClient* self = watch->client;
                              if (ec || !self || !self->Watched()) return;
                              self->LookAtClient();
                            });
}

void HttpClient::StopWatching() {
  // The client is read again next: its reads must not queue behind a wait.
  if (!watch_ || !watch_->armed) return;
  ++watch_->round;
  watch_->armed = false;
  error_code ignored;
  conn_.Socket().cancel(ignored);
}

asio::awaitable<void> HttpClient::Tunnel() {
  up_.SetReadDeadline({});  // a tunnel may stay quiet as long as it likes
  const error_code up_sent = co_await SendUp(in_.Data());
  if (up_sent) co_return;
  in_.Consume(in_.Data().size());
  in_.ReleaseIfEmpty();
  const error_code down_sent = co_await SendDown(upIn_.Data());
  if (down_sent) co_return;
  upIn_.Consume(upIn_.Data().size());
  upIn_.ReleaseIfEmpty();
  // The executor is taken first: GCC 12 mishandles a co_await among the
  // arguments of a call that also moves this object's members.
  const auto executor = co_await asio::this_coro::executor;
  net::StartRelay(executor, std::move(conn_), std::move(up_), nullptr);
}

void HttpClient::StopBody() {
  // A pending wait for the client's bytes fails at once; a pending write to
  // the upstream fails with its close.
  conn_.CancelRead();
  CloseUpstream();
}

void HttpClient::CloseUpstream() {
  // Whatever ends an upstream here leaves it nothing to deliver either way:
  // its answer is whole (and the connection not wanted again), failed or
  // unwanted, or the request can no longer be finished. So it is reset
  // rather than ended, which leaves no TIME_WAIT on this side. The handle
  // stays: a receive may still be pending on it, and fails with the close.
  if (up_) {
    net::ResetOnClose(up_.Socket());
    up_.Close();
  }
  upDest_.clear();
  if (!upInSending_) DropUpstreamBytes();
}

}  // namespace

asio::awaitable<void> ServeHttpClient(net::BufferedConn conn, std::int64_t index, const PortContext& context,
                                      net::Deadline firstBy) {
  HttpClient client(std::move(conn), index, context, firstBy);
  co_await client.Run();
}

void EndKeepAlive(ProxyWorkers& workers) {
  keepAliveEnded.store(true);
  // Each worker lets its own waiting clients go. One that starts to wait
  // after its worker has looked sees the flag first.
  for (std::size_t i = 0; i < workers.Size(); ++i) asio::post(workers.At(i), [] { IdleWait::LetAllGo(); });
}

}  // namespace vireo::port
