// The relay between a client and its upstream: its two directions, moved
// along by completion handlers, and its end.
#include "net/relay.hpp"

#include "base/errors.hpp"
#include "base/traffic.hpp"
#include "net/coarse_timer.hpp"
#include "net/sockets.hpp"
#include "net/stream_io.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <utility>

namespace vireo::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::string RelayError::Text() const {
  if (exception) return *exception;
  if (code) return base::ErrorText(code);
  return {};
}

RelayError RelayError::FromCurrentException() noexcept {
  RelayError err;
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      err.exception.emplace(e.what());
    } catch (...) {
      err.exception.emplace("unknown exception");
    }
  } catch (...) {
    // No memory for the text: the error still says that something was thrown.
    err.exception.emplace();
  }
  return err;
}

namespace {

// ---- The ends: an upstream socket, or a BufferedConn --------------------------

// Receives and sends that complete through a handler: handler(error_code,
// bytes). A BufferedConn's are bound by its deadlines. ReceiveBlocked gives
// the failure a receive would meet at once (a BufferedConn's earlier failure,
// end of stream or passed deadline).
template <class Handler>
void AsyncReceiveOn(tcp::socket& s, std::span<std::uint8_t> p, Handler&& h) {
  AsyncReceive(s, asio::buffer(p.data(), p.size()), std::forward<Handler>(h));
}
template <class Handler>
void AsyncSendOn(tcp::socket& s, std::span<const std::uint8_t> b, Handler&& h) {
  asio::async_write(s, asio::buffer(b.data(), b.size()), std::forward<Handler>(h));
}
error_code ReceiveBlocked(tcp::socket&) { return {}; }
bool HasBuffered(tcp::socket&) { return false; }

template <class Handler>
void AsyncReceiveOn(BufferedConn& c, std::span<std::uint8_t> p, Handler&& h) {
  AsyncReceive(c.Socket(), asio::buffer(p.data(), p.size()),
               asio::bind_cancellation_slot(c.ReadCancellation(), [conn = &c, h = std::forward<Handler>(h)](
                                                                      error_code ec, std::size_t n) mutable {
                 conn->ReceiveDone(ec);
                 h(ec, n);
               }));
}
template <class Handler>
void AsyncSendOn(BufferedConn& c, std::span<const std::uint8_t> b, Handler&& h) {
  asio::async_write(c.Socket(), asio::buffer(b.data(), b.size()),
                    asio::bind_cancellation_slot(c.WriteCancellation(), [conn = &c, h = std::forward<Handler>(h)](
                                                                            error_code ec, std::size_t n) mutable {
                      conn->SendDone(ec);
                      h(ec, n);
                    }));
}
error_code ReceiveBlocked(BufferedConn& c) { return c.ReceiveBlocked(); }
bool HasBuffered(BufferedConn& c) { return c.Buffered() > 0; }

// The receive that just completed found the end's socket empty: its next one
// waits for readiness instead of failing once first (see NextReadWaits).
void ReadWaits(tcp::socket& s) { NextReadWaits(s); }
void ReadWaits(BufferedConn& c) {
  if (c && c.Buffered() == 0) NextReadWaits(c.Socket());
}

// Turns keep-alive probes on (see KeepAlive).
void KeepAliveOn(tcp::socket& s) { KeepAlive(s, kKeepAlivePeriod); }
void KeepAliveOn(BufferedConn& c) {
  if (c) KeepAlive(c.Socket(), kKeepAlivePeriod);
}

// Ends the sending side only: the peer reads what was sent, then the end of
// the stream.
void ShutdownSend(tcp::socket& s) {
  error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
}
void ShutdownSend(BufferedConn& c) {
  if (c) ShutdownSend(c.Socket());
}

void CloseEnd(tcp::socket& s) {
  error_code ec;
  s.close(ec);
}
void CloseEnd(BufferedConn& c) { c.Close(); }

// Closes with a reset instead of an end of stream (ResetOnClose).
void ResetEnd(tcp::socket& s) { CloseWithReset(s); }
void ResetEnd(BufferedConn& c) {
  if (!c) return;
  ResetOnClose(c.Socket());
  c.Close();
}

// ---- The relay -------------------------------------------------------------

// Runs f; what it throws goes no further. For the steps of a relay's end,
// which runs in a completion handler that nothing may escape.
template <class F>
void Quietly(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

// One direction of a relay, moved along by completion handlers instead of a
// coroutine, so that an idle direction holds only its wait area and its
// pending receive. It waits for data with a receive into `wait`; when that
// fills up, what else has arrived is read at once behind it in the thread's
// scratch area, up to kBlockSize, and written out in one go. Only a write the
// peer cannot take at once moves the rest into a block (`rest`) until it is
// sent.
template <class To, class From>
struct Flow {
  Flow(To& t, From& f, std::atomic<std::uint64_t>* counted, bool down)
      : to(t), from(f), tally(counted), download(down) {}
  To& to;
  From& from;
  std::atomic<std::uint64_t>* tally;
  const bool download;  // upstream to client
  std::int64_t count = 0;
  // A failure met by the read behind the wait area: its bytes went out
  // first, the failure is what the next read reports.
  error_code metBehind;
  Block rest;
  std::array<std::uint8_t, kWaitSize> wait;
};

// One relay: both ends, both directions and how far they are. The pending
// operations of either direction keep it alive, and the end of the last one
// lets it go.
template <class Up>
struct Relay : std::enable_shared_from_this<Relay<Up>> {
  Relay(const asio::any_io_executor& ex, BufferedConn c, Up u, RelayCallback f)
      : client(std::move(c)),
        upstream(std::move(u)),
        fn(std::move(f)),
        executor(ex),
        down(client, upstream, base::BytesDown(client.Counters()), true),
        up(upstream, client, base::BytesUp(client.Counters()), false) {}

  BufferedConn client;
  Up upstream;
  RelayCallback fn;
  asio::any_io_executor executor;
  std::int64_t rFlow = 0;  // upstream to client, published once that direction ends
  std::int64_t wFlow = 0;  // client to upstream
  // The error of the direction that ended first; the later one is dropped.
  std::optional<RelayError> first;
  int ended = 0;         // directions that have ended
  bool failed = false;   // a direction ended in a failure, not at its end of stream
  bool settled = false;  // the relay is over
  Flow<BufferedConn, Up> down;
  Flow<Up, BufferedConn> up;
  std::optional<CoarseTimer> aging;

  void Start() {
    Pump(down, {}, false);
    Pump(up, {}, false);
    if (!settled) WatchAge();
  }

  // A relay that outlives kKeepAliveAfter has its upstream probed from then
  // on, so that a vanished upstream is noticed even while nothing moves. The
  // many short ones never pay for the options. The timer keeps no hold on
  // the relay.
  void WatchAge() {
    aging.emplace(executor, kKeepAliveAfter);
    aging->async_wait([weak = std::weak_ptr<Relay>(this->shared_from_this())](const error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock(); self && !self->settled) KeepAliveOn(self->upstream);
    });
  }

  // Closes both ends and tells the callback the first error.
  void Finish() {
    const RelayError err = std::move(*first);
    // After a failure (a client that reset or went away, or an upstream that
    // did) nothing more can reach either side: the upstream is reset rather
    // than ended, which leaves no TIME_WAIT on this side.
    Quietly([&] { failed ? ResetEnd(upstream) : CloseEnd(upstream); });
    Quietly([&] { CloseEnd(client); });
    if (fn) fn(err, rFlow, wFlow);
  }

  void Put(RelayError err, bool download) {
    ++ended;
    if (settled) return;
    const bool endOfStream = !err.exception && err.code == asio::error::eof;
    if (!endOfStream) failed = true;
    if (!first) first = std::move(err);
    if (endOfStream && ended < 2) {
      // No more bytes come for this direction's writer: its peer reads what
      // was sent and then the end of the stream.
      Quietly([&] { download ? ShutdownSend(client) : ShutdownSend(upstream); });
      return;
    }
    settled = true;
    // Nobody awaits the relay: a throwing callback has nowhere to go.
    Quietly([&] { Finish(); });
  }

  template <class F>
  void End(F& f, RelayError err) noexcept {
    Quietly([&] {
      (f.download ? rFlow : wFlow) = f.count;
      Put(std::move(err), f.download);
    });
  }

  // Starts the receive that waits for the direction's next bytes, or takes
  // bytes already buffered: true when `got` holds a receive to go on with.
  template <class F>
  bool NextReceive(F& f, IoResult& got) {
    if (f.metBehind) {
      End(f, RelayError{std::exchange(f.metBehind, {}), std::nullopt});
      return false;
    }
    if (HasBuffered(f.from)) {
      got = ReadNow(f.from, std::span<std::uint8_t>(f.wait));
      return true;
    }
    if (const error_code blocked = ReceiveBlocked(f.from)) {
      End(f, RelayError{blocked, std::nullopt});
      return false;
    }
    AsyncReceiveOn(f.from, std::span<std::uint8_t>(f.wait),
                   [self = this->shared_from_this(), &f](error_code ec, std::size_t n) {
                     self->Pump(f, IoResult{n, ec}, true);
                   });
    return false;
  }

  // Writes out what a receive brought; what the peer cannot take at once
  // goes out of a block, and the direction goes on when it is sent. Returns
  // the failure that ends the direction, and sets `waits` when a send is
  // pending.
  template <class F>
  error_code PassOn(F& f, const Burst& burst, bool& waits) {
    const std::size_t n = burst.bytes.size();
    if (n == 0) return burst.ec;
    f.count += static_cast<std::int64_t>(n);
    base::Tally(f.tally, n);
    const IoResult put = WriteNow(f.to, burst.bytes);
    if (put.ec && put.ec != asio::error::would_block) return put.ec;
    const std::size_t sent = put.ec ? 0 : put.n;
    if (sent == n) return {};  // a failure that came with bytes recurs at the next receive
    f.rest = Block::Take();
    std::memcpy(f.rest.data(), burst.bytes.data() + sent, n - sent);
    AsyncSendOn(f.to, std::span<const std::uint8_t>(f.rest.data(), n - sent),
                [self = this->shared_from_this(), &f](error_code ec, std::size_t) {
                  f.rest = Block();  // back to the pool
                  if (ec) return self->End(f, RelayError{ec, std::nullopt});
                  self->Pump(f, {}, false);
                });
    waits = true;
    return {};
  }

  // Moves bytes until an operation has to wait or the direction ends. `got`
  // is a receive that has just completed, when `received`.
  template <class F>
  void Pump(F& f, IoResult got, bool received) noexcept {
    try {
      for (;;) {
        if (!received && !NextReceive(f, got)) return;
        const bool fromSocket = std::exchange(received, false);
        const Burst burst = ReadBehind(f.from, std::span<std::uint8_t>(f.wait), got,
                                       [] { return std::span<std::uint8_t>(ThreadScratch(), kBlockSize); });
        f.metBehind = burst.behind;
        bool waits = false;
        const error_code err = PassOn(f, burst, waits);
        if (err) return End(f, RelayError{err, std::nullopt});
        if (waits) return;
        // All written out, and the next receive starts in this same handler:
        // when the socket was just found empty, it waits without trying first.
        if (fromSocket && burst.drained) ReadWaits(f.from);
      }
    } catch (...) {
      End(f, RelayError::FromCurrentException());
    }
  }
};

// (Each read is written out at once; whoever made the sockets turned Nagle
// off: the port's listener for the client, the node dialer for the upstream.)
template <class Up>
void Start(const asio::any_io_executor& executor, BufferedConn client, Up upstream, RelayCallback fn) {
  std::make_shared<Relay<Up>>(executor, std::move(client), std::move(upstream), std::move(fn))->Start();
}

}  // namespace

void StartRelay(const asio::any_io_executor& executor, BufferedConn client, tcp::socket upstream, RelayCallback fn) {
  Start(executor, std::move(client), std::move(upstream), std::move(fn));
}

void StartRelay(const asio::any_io_executor& executor, BufferedConn client, BufferedConn upstream, RelayCallback fn) {
  Start(executor, std::move(client), std::move(upstream), std::move(fn));
}

}  // namespace vireo::net
