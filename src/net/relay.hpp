// The relay: joins a client connection and its upstream connection and copies
// bytes both ways. An end of stream in one direction is passed on and the other
// direction goes on; a failure ends both at once.
#pragma once

#include "base/traffic.hpp"
#include "net/buffered_conn.hpp"
#include "net/coarse_timer.hpp"
#include "net/sockets.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstring>
#include <exception>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace vireo::net {

// Bytes moved per read and write of one relay direction (between ends that
// are not both TCP sockets).
inline constexpr std::size_t kRelayBufferSize = 1500;
// Between two TCP sockets the size of a write is invisible to both peers. A
// direction waiting for data holds kRelayWaitSize bytes for the receive that
// ends the wait; a read that fills them goes on at once in a per-thread area,
// up to kRelayBulkSize bytes in all.
inline constexpr std::size_t kRelayWaitSize = 512;
inline constexpr std::size_t kRelayBulkSize = 64 * 1024;
// A relay's upstream gets keep-alive probes once the relay has lived this
// long, every kKeepAlivePeriod of silence from then on.
inline constexpr std::chrono::seconds kKeepAliveAfter{15};
inline constexpr std::chrono::seconds kKeepAlivePeriod{15};

// What ended a relay direction: a socket failure, or the text of an exception
// caught around the copy. Empty when neither.
struct RelayError {
  boost::system::error_code code;
  std::optional<std::string> exception;

  explicit operator bool() const { return code || exception.has_value(); }
  // The exception's text, else the socket failure's text ("EOF", "i/o
  // timeout", ...), else the empty text.
  std::string Text() const;

  // The error for the exception being handled; call only inside a catch block.
  static RelayError FromCurrentException() noexcept;
};

// Completion callback of a relay: the error of the direction that ended first,
// bytes copied from src to dst (rf) and from dst to src (wf). May be empty.
using RelayCallback = std::function<void(const RelayError& err, std::int64_t rf, std::int64_t wf)>;

// The ends a relay can join. A read returns what one receive delivered; a write
// sends all it is given; close ends pending operations of both directions.
boost::asio::awaitable<IoResult> relayRead(boost::asio::ip::tcp::socket& s, std::span<std::uint8_t> p);
boost::asio::awaitable<IoResult> relayWrite(boost::asio::ip::tcp::socket& s, std::span<const std::uint8_t> b);
void relayClose(boost::asio::ip::tcp::socket& s);
// Closes with a reset instead of an end of stream (net::ResetOnClose).
void relayReset(boost::asio::ip::tcp::socket& s);
// Ends the sending side only: the peer reads what was sent, then the end of
// the stream.
void relayShutdownSend(boost::asio::ip::tcp::socket& s);

inline boost::asio::awaitable<IoResult> relayRead(BufferedConn& c, std::span<std::uint8_t> p) { return c.Read(p); }
inline boost::asio::awaitable<IoResult> relayWrite(BufferedConn& c, std::span<const std::uint8_t> b) {
  return c.Write(b);
}
inline void relayClose(BufferedConn& c) { c.Close(); }
void relayReset(BufferedConn& c);
inline void relayShutdownSend(BufferedConn& c) {
  if (c) relayShutdownSend(c.Socket());
}

// The port counters an end carries: a client connection's own, none for any
// other end.
inline base::Traffic* relayCounters(BufferedConn& c) { return c.Counters(); }
template <class S>
base::Traffic* relayCounters(S&) {
  return nullptr;
}

// Ends backed by a TCP socket also offer one receive straight into the
// caller's bytes (what is still in a read-ahead buffer comes first), and reads
// and writes that never wait.
inline boost::asio::awaitable<IoResult> relayReadSome(boost::asio::ip::tcp::socket& s, std::span<std::uint8_t> p) {
  return relayRead(s, p);
}
IoResult relayTryRead(boost::asio::ip::tcp::socket& s, std::span<std::uint8_t> p);
IoResult relayTryWrite(boost::asio::ip::tcp::socket& s, std::span<const std::uint8_t> b);

inline boost::asio::awaitable<IoResult> relayReadSome(BufferedConn& c, std::span<std::uint8_t> p) {
  return c.ReadSome(p);
}
inline IoResult relayTryRead(BufferedConn& c, std::span<std::uint8_t> p) { return c.TryRead(p); }
inline IoResult relayTryWrite(BufferedConn& c, std::span<const std::uint8_t> b) { return c.TryWrite(b); }

// Receives and sends that complete through a handler, for the relay between
// stream ends: handler(error_code, bytes). A BufferedConn's are bound by its
// deadlines. relayReceiveBlocked gives the failure a receive would meet at
// once (a BufferedConn's earlier failure, end of stream or passed deadline).
template <class Handler>
void relayAsyncReceive(boost::asio::ip::tcp::socket& s, std::span<std::uint8_t> p, Handler&& h) {
  AsyncReceive(s, boost::asio::buffer(p.data(), p.size()), std::forward<Handler>(h));
}
template <class Handler>
void relayAsyncSend(boost::asio::ip::tcp::socket& s, std::span<const std::uint8_t> b, Handler&& h) {
  boost::asio::async_write(s, boost::asio::buffer(b.data(), b.size()), std::forward<Handler>(h));
}
inline boost::system::error_code relayReceiveBlocked(boost::asio::ip::tcp::socket&) { return {}; }
inline bool relayHasBuffered(boost::asio::ip::tcp::socket&) { return false; }

template <class Handler>
void relayAsyncReceive(BufferedConn& c, std::span<std::uint8_t> p, Handler&& h) {
  AsyncReceive(
      c.Socket(), boost::asio::buffer(p.data(), p.size()),
      boost::asio::bind_cancellation_slot(
          c.ReadCancellation(), [conn = &c, h = std::forward<Handler>(h)](boost::system::error_code ec, std::size_t n) mutable {
            conn->ReceiveDone(ec);
            h(ec, n);
          }));
}
template <class Handler>
void relayAsyncSend(BufferedConn& c, std::span<const std::uint8_t> b, Handler&& h) {
  boost::asio::async_write(
      c.Socket(), boost::asio::buffer(b.data(), b.size()),
      boost::asio::bind_cancellation_slot(
          c.WriteCancellation(), [conn = &c, h = std::forward<Handler>(h)](boost::system::error_code ec, std::size_t n) mutable {
            conn->SendDone(ec);
            h(ec, n);
          }));
}
// Turns keep-alive probes on (see KeepAlive).
inline void relayKeepAlive(boost::asio::ip::tcp::socket& s) { KeepAlive(s, kKeepAlivePeriod); }
inline void relayKeepAlive(BufferedConn& c) {
  if (c) KeepAlive(c.Socket(), kKeepAlivePeriod);
}
inline boost::system::error_code relayReceiveBlocked(BufferedConn& c) { return c.ReceiveBlocked(); }
inline bool relayHasBuffered(BufferedConn& c) { return c.Buffered() > 0; }

// The receive that just completed found the end's socket empty: its next one
// waits for readiness instead of failing once first (see NextReadWaits).
inline void relayReadWaits(boost::asio::ip::tcp::socket& s) { NextReadWaits(s); }
inline void relayReadWaits(BufferedConn& c) {
  if (c && c.Buffered() == 0) NextReadWaits(c.Socket());
}

template <class S>
concept RelayEnd = std::movable<S> && requires(S& s, std::span<std::uint8_t> in, std::span<const std::uint8_t> out) {
  { relayRead(s, in) } -> std::same_as<boost::asio::awaitable<IoResult>>;
  { relayWrite(s, out) } -> std::same_as<boost::asio::awaitable<IoResult>>;
  relayClose(s);
};

// Ends that can pass an end of stream on to their peer.
template <class S>
concept HalfClosableRelayEnd = RelayEnd<S> && requires(S& s) { relayShutdownSend(s); };

// Ends that can be closed with a reset.
template <class S>
concept ResettableRelayEnd = RelayEnd<S> && requires(S& s) { relayReset(s); };

template <class S>
concept StreamRelayEnd = RelayEnd<S> && requires(S& s, std::span<std::uint8_t> in, std::span<const std::uint8_t> out) {
  { relayReadSome(s, in) } -> std::same_as<boost::asio::awaitable<IoResult>>;
  { relayTryRead(s, in) } -> std::same_as<IoResult>;
  { relayTryWrite(s, out) } -> std::same_as<IoResult>;
  { relayReceiveBlocked(s) } -> std::same_as<boost::system::error_code>;
  { relayHasBuffered(s) } -> std::same_as<bool>;
  relayReadWaits(s);
  relayKeepAlive(s);
};

struct CopyResult {
  boost::system::error_code err;
  std::int64_t flowCount = 0;
};

// What a receive brought, and what was read behind it at once.
struct Burst {
  std::span<const std::uint8_t> bytes;  // in `wait`, or at the front of the area
  boost::system::error_code ec;         // the receive's own failure
  // A failure of the read behind: the bytes before it came first, and the
  // next receive meets it.
  boost::system::error_code behind;
  // The read behind found the socket empty. (A receive that took less than
  // it could proves nothing: an end of stream may wait behind its bytes.)
  bool drained = false;
};

// A connection waits for data with a receive into a small buffer of its own
// (`wait`), so that an idle one holds no more than that. When that receive
// (`got`) filled `wait` and the area that `areaFor()` gives is larger, the
// bytes move to the front of the area and what else has arrived is read behind
// them at once, without a wait. `areaFor` is asked only then, after the wait,
// on the thread that goes on with the bytes.
template <class Src, class AreaFor>
Burst ReadBehind(Src& src, std::span<std::uint8_t> wait, const IoResult& got, AreaFor areaFor) {
  const std::size_t n = std::min(got.n, wait.size());
  const std::span<const std::uint8_t> waited = wait.first(n);
  if (n < wait.size()) return Burst{waited, got.ec, {}};
  const std::span<std::uint8_t> area = areaFor();
  if (area.size() <= n) return Burst{waited, got.ec, {}};
  std::memcpy(area.data(), wait.data(), n);
  const IoResult more = relayTryRead(src, area.subspan(n));
  if (!more.ec) return Burst{area.first(n + std::min(more.n, area.size() - n)), got.ec, {}};
  const bool empty = more.ec == boost::asio::error::would_block;
  return Burst{area.first(n), got.ec, empty ? boost::system::error_code() : more.ec, empty && !got.ec};
}

namespace detail {

// A kRelayBulkSize buffer from a small per-thread pool; it goes back to the
// pool of the thread that lets it go.
class RelayBlock {
 public:
  RelayBlock() = default;
  RelayBlock(RelayBlock&&) noexcept = default;
  RelayBlock& operator=(RelayBlock&& other) noexcept;
  ~RelayBlock();

  static RelayBlock Take();
  std::uint8_t* data() const { return p_.get(); }
  explicit operator bool() const { return static_cast<bool>(p_); }

 private:
  std::unique_ptr<std::uint8_t[]> p_;
};

// This thread's kRelayBulkSize area for reads that are written out before the
// reading task next waits. Nothing may be left in it across a suspension.
std::uint8_t* RelayScratch();

// The copy between any other ends: one buffer of kRelayBufferSize, each read
// written out at once.
template <class Dst, class Src>
boost::asio::awaitable<CopyResult> bufferedCopy(Dst& dst, Src& src, std::atomic<std::uint64_t>* tally) {
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayBufferSize);
  const std::span<std::uint8_t> whole(buf.get(), kRelayBufferSize);
  std::int64_t flowCount = 0;
  for (;;) {
    boost::system::error_code err;
    try {
      const IoResult got = co_await relayRead(src, whole);
      err = got.ec;
      // Data that came together with a read failure is still delivered; the
      // failure then surfaces again on the next read.
      if (got.n > 0) {
        const std::size_t n = std::min(got.n, kRelayBufferSize);
        flowCount += static_cast<std::int64_t>(n);
        base::Tally(tally, n);
        const IoResult put = co_await relayWrite(dst, whole.first(n));
        err = put.ec;
      }
    } catch (...) {
      co_return CopyResult{err, flowCount};
    }
    if (err) co_return CopyResult{err, flowCount};
  }
}

}  // namespace detail

// Copies src to dst until a read or a write fails. Each read is written out at
// once and in full. flowCount counts every byte read and handed to the writer,
// those of a pass whose write then failed included; the same bytes are added
// to `tally`, if given, once per chunk.
template <RelayEnd Dst, RelayEnd Src>
boost::asio::awaitable<CopyResult> CopyOneWay(Dst& dst, Src& src, std::atomic<std::uint64_t>* tally = nullptr) {
  return detail::bufferedCopy(dst, src, tally);
}

namespace detail {

// The state of one relay, shared by the binder and its two copying tasks; a
// task that outlives the binder keeps both ends alive through it.
template <class Dst, class Src>
struct RelayState {
  RelayState(Dst d, Src s, RelayCallback f) : dst(std::move(d)), src(std::move(s)), fn(std::move(f)) {}

  Dst dst;
  Src src;
  RelayCallback fn;
  std::atomic<std::int64_t> rFlow{0};  // src to dst, published once when that copy ends
  std::atomic<std::int64_t> wFlow{0};  // dst to src
  // The error of the direction that ended first; the later one is dropped.
  std::optional<RelayError> first;
  // Set when an end of stream is passed on and the other direction keeps
  // copying; the binder then waits for both directions, or for a failure.
  bool halfClose = false;
  int ended = 0;         // directions that have ended
  bool failed = false;   // a direction ended in a failure, not at its end of stream
  bool settled = false;  // the binder has been woken
  // Held in an optional and only ever constructed in place or moved out by
  // construction: the handler's move assignment recurses in Boost 1.81.
  std::optional<boost::asio::any_completion_handler<void()>> waiter;
  boost::asio::any_io_executor executor;
  // Nobody awaits the relay (StartRelay): the copy that settles it also
  // finishes it, so that no task is kept only to wait for the end.
  bool unawaited = false;
  bool closeAtEnd = true;

  // Closes both ends (when asked to) and tells the callback the first error.
  void finish() {
    const RelayError err = std::move(*first);
    if (closeAtEnd) {
      try {
        // After a failure (a client that reset or went away, or an upstream
        // that did) nothing more can reach either side: the upstream is reset
        // rather than ended, which leaves no TIME_WAIT on this side.
        if constexpr (ResettableRelayEnd<Src>) {
          if (failed) {
            relayReset(src);
          } else {
            relayClose(src);
          }
        } else {
          relayClose(src);
        }
      } catch (...) {
      }
      try {
        relayClose(dst);
      } catch (...) {
      }
    }
    if (fn) fn(err, rFlow.load(), wFlow.load());
  }

  void put(RelayError err, bool download) {
    ++ended;
    if (settled) return;
    const bool endOfStream = !err.exception && err.code == boost::asio::error::eof;
    if (!endOfStream) failed = true;
    if (!first) first = std::move(err);
    if (halfClose && endOfStream && ended < 2) {
      // No more bytes come for this direction's writer: its peer reads what
      // was sent and then the end of the stream.
      if constexpr (HalfClosableRelayEnd<Dst> && HalfClosableRelayEnd<Src>) {
        try {
          if (download) {
            relayShutdownSend(dst);
          } else {
            relayShutdownSend(src);
          }
        } catch (...) {
        }
      }
      return;
    }
    settled = true;
    if (unawaited) {
      try {
        finish();
      } catch (...) {
        // Nobody awaits the relay: a throwing callback has nowhere to go.
      }
    } else if (waiter) {
      // Resumes the binder on the relay's executor, never from inside a
      // copying task.
      boost::asio::post(executor, [h = std::move(*waiter)]() mutable { std::move(h)(); });
      waiter.reset();
    }
  }
};

// Completion of one copying task: publishes its count and puts its error. The
// task is CopyOneWay itself, spawned with this handler, so an idle direction
// holds no coroutine frame besides the copy's own.
template <class Dst, class Src>
struct CopyDone {
  std::shared_ptr<RelayState<Dst, Src>> relay;
  bool download;  // src to dst

  void operator()(std::exception_ptr thrown, CopyResult res) const noexcept {
    // Nothing may escape a detached task: an exception that ended the copy
    // ends the relay as a socket failure would.
    try {
      if (thrown) {
        try {
          std::rethrow_exception(thrown);
        } catch (...) {
          relay->put(RelayError::FromCurrentException(), download);
        }
        return;
      }
      (download ? relay->rFlow : relay->wFlow).store(res.flowCount);
      relay->put(RelayError{res.err, std::nullopt}, download);
    } catch (...) {
    }
  }
};

// One direction of a relay between two stream ends, moved along by
// completion handlers instead of a coroutine, so that an idle direction holds
// only its wait area and its pending receive. It waits for data with a receive
// into `wait`; when that fills up, what else has arrived is read at once
// behind it in the thread's scratch area, up to kRelayBulkSize, and written
// out in one go. Only a write the peer cannot take at once moves the rest into
// a block (`rest`) until it is sent.
template <class To, class From>
struct StreamFlow {
  StreamFlow(To& t, From& f, std::atomic<std::uint64_t>* counted, bool down)
      : to(t), from(f), tally(counted), download(down) {}
  To& to;
  From& from;
  std::atomic<std::uint64_t>* tally;
  const bool download;  // src to dst
  std::int64_t count = 0;
  // A failure met by the read behind the wait area: its bytes went out
  // first, the failure is what the next read reports.
  boost::system::error_code metBehind;
  RelayBlock rest;
  std::array<std::uint8_t, kRelayWaitSize> wait;
};

// The relay between two stream ends: the shared state with both directions.
template <class Dst, class Src>
struct StreamRelay : RelayState<Dst, Src>, std::enable_shared_from_this<StreamRelay<Dst, Src>> {
  StreamRelay(Dst d, Src s, RelayCallback f)
      : RelayState<Dst, Src>(std::move(d), std::move(s), std::move(f)),
        down(this->dst, this->src, BytesDown(relayCounters(this->dst)), true),
        up(this->src, this->dst, BytesUp(relayCounters(this->dst)), false) {}

  StreamFlow<Dst, Src> down;
  StreamFlow<Src, Dst> up;

  void Start() {
    Pump(down, {}, false);
    Pump(up, {}, false);
    if (!this->settled) WatchAge();
  }

  // A relay that outlives kKeepAliveAfter has its upstream probed from then
  // on, so that a vanished upstream is noticed even while nothing moves. The
  // many short ones never pay for the options. The timer keeps no hold on
  // the relay.
  void WatchAge() {
    aging.emplace(this->executor, kKeepAliveAfter);
    aging->async_wait([weak = std::weak_ptr<StreamRelay>(this->shared_from_this())](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock(); self && !self->settled) relayKeepAlive(self->src);
    });
  }
  std::optional<CoarseTimer> aging;

  template <class F>
  void End(F& f, RelayError err) noexcept {
    try {
      (f.download ? this->rFlow : this->wFlow).store(f.count);
      this->put(std::move(err), f.download);
    } catch (...) {
    }
  }

  // Moves bytes until an operation has to wait or the direction ends. `got`
  // is a receive that has just completed, when `received`.
  template <class F>
  void Pump(F& f, IoResult got, bool received) noexcept {
    try {
      for (;;) {
        if (!received) {
          if (f.metBehind) return End(f, RelayError{std::exchange(f.metBehind, {}), std::nullopt});
          if (relayHasBuffered(f.from)) {
            got = relayTryRead(f.from, std::span<std::uint8_t>(f.wait));
          } else if (const boost::system::error_code blocked = relayReceiveBlocked(f.from)) {
            return End(f, RelayError{blocked, std::nullopt});
          } else {
            relayAsyncReceive(f.from, std::span<std::uint8_t>(f.wait),
                              [self = this->shared_from_this(), &f](boost::system::error_code ec, std::size_t n) {
                                self->Pump(f, IoResult{n, ec}, true);
                              });
            return;
          }
        }
        const bool fromSocket = std::exchange(received, false);
        const Burst burst = ReadBehind(f.from, std::span<std::uint8_t>(f.wait), got,
                                       [] { return std::span<std::uint8_t>(RelayScratch(), kRelayBulkSize); });
        f.metBehind = burst.behind;
        boost::system::error_code err = burst.ec;
        if (const std::size_t n = burst.bytes.size(); n > 0) {
          f.count += static_cast<std::int64_t>(n);
          base::Tally(f.tally, n);
          const IoResult put = relayTryWrite(f.to, burst.bytes);
          if (put.ec && put.ec != boost::asio::error::would_block) {
            err = put.ec;
          } else if (const std::size_t sent = put.ec ? 0 : put.n; sent < n) {
            f.rest = RelayBlock::Take();
            std::memcpy(f.rest.data(), burst.bytes.data() + sent, n - sent);
            relayAsyncSend(f.to, std::span<const std::uint8_t>(f.rest.data(), n - sent),
                           [self = this->shared_from_this(), &f](boost::system::error_code ec, std::size_t) {
                             f.rest = RelayBlock();  // back to the pool
                             if (ec) return self->End(f, RelayError{ec, std::nullopt});
                             self->Pump(f, {}, false);
                           });
            return;
          } else {
            err = {};  // a failure that came with bytes recurs at the next receive
          }
        }
        if (err) return End(f, RelayError{err, std::nullopt});
        // All written out, and the next receive starts in this same handler:
        // when the socket was just found empty, it waits without trying first.
        if (fromSocket && burst.drained) relayReadWaits(f.from);
      }
    } catch (...) {
      End(f, RelayError::FromCurrentException());
    }
  }
};

// The relay's shared state with both copying tasks started on `executor`.
// (Each read is written out at once; whoever made the sockets turned Nagle
// off: the port's listener for the client, the node dialer for the upstream.)
template <RelayEnd Dst, RelayEnd Src>
std::shared_ptr<RelayState<Dst, Src>> StartCopies(const boost::asio::any_io_executor& executor, Dst dst, Src src,
                                                  RelayCallback fn, bool close, bool unawaited) {
  auto setUp = [&](RelayState<Dst, Src>& relay) {
    relay.halfClose = close && HalfClosableRelayEnd<Dst> && HalfClosableRelayEnd<Src>;
    relay.closeAtEnd = close;
    relay.unawaited = unawaited;
    relay.executor = executor;
  };
  if constexpr (StreamRelayEnd<Dst> && StreamRelayEnd<Src>) {
    auto relay = std::make_shared<StreamRelay<Dst, Src>>(std::move(dst), std::move(src), std::move(fn));
    setUp(*relay);
    relay->Start();
    return relay;
  } else {
    auto relay = std::make_shared<RelayState<Dst, Src>>(std::move(dst), std::move(src), std::move(fn));
    setUp(*relay);
    base::Traffic* const traffic = relayCounters(relay->dst);
    boost::asio::co_spawn(executor, CopyOneWay(relay->dst, relay->src, BytesDown(traffic)), CopyDone<Dst, Src>{relay, true});
    boost::asio::co_spawn(executor, CopyOneWay(relay->src, relay->dst, BytesUp(traffic)), CopyDone<Dst, Src>{relay, false});
    return relay;
  }
}

}  // namespace detail

// Joins dst and src: copies src to dst and dst to src in two tasks on the
// caller's executor, which must run on one thread (or a strand).
//
// With close set, a direction that reaches the end of its stream passes it on
// (the sending side of its writer is shut down) and the other direction goes
// on; once both have ended, or as soon as either fails, src and then dst are
// closed, which ends a direction still running. (Ends that cannot pass an end
// of stream on are closed at the first end of either direction.) With close
// clear, Join returns when the first direction ends and the other keeps
// copying on its own, keeping both ends alive.
//
// Then fn, if given, is called with the error of the direction that ended
// first and the counts published so far (a direction's count is 0 until it
// has ended).
//
// When dst carries port counters (a client connection), bytes from src to dst
// are added to its bytes down and the others to its bytes up as they move.
//
// An exception thrown after the relay is set up, the callback's own included,
// is handed to fn; if fn throws again, that exception leaves Join.
template <RelayEnd Dst, RelayEnd Src>
boost::asio::awaitable<void> Join(Dst dst, Src src, RelayCallback fn, bool close) {
  std::shared_ptr<detail::RelayState<Dst, Src>> relay;
  try {
    const auto executor = co_await boost::asio::this_coro::executor;
    relay = detail::StartCopies(executor, std::move(dst), std::move(src), std::move(fn), close, false);
    if (!relay->settled) {
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
          [&relay](auto handler) { relay->waiter.emplace(std::move(handler)); }, boost::asio::use_awaitable);
    }
    relay->finish();
  } catch (...) {
    if (relay && relay->fn) relay->fn(RelayError::FromCurrentException(), relay->rFlow.load(), relay->wFlow.load());
  }
}

// Starts a relay that closes both ends when it ends, as Relay does, but that
// nobody awaits: no task waits for its end, only the two copying tasks run.
template <RelayEnd Dst, RelayEnd Src>
void StartRelay(const boost::asio::any_io_executor& executor, Dst dst, Src src, RelayCallback fn) {
  detail::StartCopies(executor, std::move(dst), std::move(src), std::move(fn), true, true);
}

// The relay of the port proxy: dst is the client, src the upstream. A
// half-close of either peer is passed on to the other; both are closed when
// both directions have ended, or at the first failure. Bytes still in the
// client's read-ahead buffer are the first ones sent upstream.
template <RelayEnd Dst, RelayEnd Src>
boost::asio::awaitable<void> Relay(Dst dst, Src src, RelayCallback fn) {
  return Join(std::move(dst), std::move(src), std::move(fn), true);
}

// The pairing the port proxy uses is compiled once, in relay.cpp.
extern template boost::asio::awaitable<void> Join<BufferedConn, boost::asio::ip::tcp::socket>(
    BufferedConn, boost::asio::ip::tcp::socket, RelayCallback, bool);
extern template void StartRelay<BufferedConn, boost::asio::ip::tcp::socket>(const boost::asio::any_io_executor&,
                                                                           BufferedConn, boost::asio::ip::tcp::socket,
                                                                           RelayCallback);

}  // namespace vireo::net
