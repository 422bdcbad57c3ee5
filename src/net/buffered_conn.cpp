// BufferedConn: a client connection with a read-ahead buffer and deadlines.
#include "net/buffered_conn.hpp"

#include "net/coarse_timer.hpp"

#include "base/traffic.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstring>
#include <string>

namespace vireo::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

class ReaderCategoryImpl : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "reader"; }
  std::string message(int ev) const override {
    switch (static_cast<ReaderErrc>(ev)) {
      case ReaderErrc::buffer_full: return "buffer full";
      case ReaderErrc::invalid_unread_byte: return "invalid use of UnreadByte";
    }
    return "unknown reader error";
  }
};

bool passed(Deadline d, Clock::time_point now) { return d != Deadline{} && now >= d; }

}  // namespace

const boost::system::error_category& ReaderCategory() {
  static const ReaderCategoryImpl category;
  return category;
}

error_code make_error_code(ReaderErrc e) { return {static_cast<int>(e), ReaderCategory()}; }

// Shared by every copy of a BufferedConn handle.
struct BufferedConn::State {
  explicit State(tcp::socket s) : sock(std::move(s)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    dropLoad();
    if (traffic == nullptr) return;
    traffic->connectionsOpen.fetch_sub(1, std::memory_order_relaxed);
    base::AllConnections().closed.fetch_add(1, std::memory_order_relaxed);
  }

  tcp::socket sock;
  base::Traffic* traffic = nullptr;  // the port's counters; they outlive every connection
  std::atomic<std::int64_t>* load = nullptr;  // its worker's count of connections

  // Read-ahead reader: bytes [r, w) of buf are buffered; readErr is a read
  // failure met while filling, reported once by the next read that needs it.
  // The storage is allocated when first needed; the relay lets it go once it
  // has taken the bytes left in it, so an idle tunnel does not keep it.
  std::unique_ptr<std::uint8_t[]> buf;
  std::size_t r = 0;
  std::size_t w = 0;
  int lastByte = -1;  // the byte the last operation read, if it was ReadByte
  error_code readErr;
  // The peer's end of stream is final. Remembered because, once a receive has
  // returned it, the socket layer waits for a readiness change that never
  // comes instead of reporting it again.
  bool sawEof = false;

  // Deadlines. Each socket operation is bound to its direction's signal, so a
  // deadline can fail a pending operation without touching the other
  // direction. The timer only exists while a deadline lies ahead.
  Deadline readDeadline;
  Deadline writeDeadline;
  asio::cancellation_signal readSig;
  asio::cancellation_signal writeSig;
  std::unique_ptr<CoarseTimer> timer;
  // When the timer's pending wait ends; zero while none is pending. A later
  // deadline leaves an earlier wait alone: it ends, finds nothing passed and
  // waits again for what then lies ahead. So a deadline pushed on for each
  // request of a kept connection costs no timer operation.
  Deadline armedFor;

  error_code takeReadErr() { return std::exchange(readErr, error_code()); }

  std::uint8_t* storage() {
    if (!buf) buf = std::make_unique_for_overwrite<std::uint8_t[]>(kReadAheadSize);
    return buf.get();
  }

  // One receive from the socket, bounded by the read deadline. Written out
  // where it is used instead of as a coroutine of its own, so that a read
  // waiting on an idle connection holds one coroutine frame, not two:
  //   if (error_code ec = receiveBlocked()) -> fail with ec
  //   auto [ec, n] = co_await AsyncReceive(sock, buffer, receiveToken());
  //   receiveDone(ec);
  error_code receiveBlocked() const {
    if (sawEof) return asio::error::eof;
    if (passed(readDeadline, Clock::now())) return asio::error::timed_out;
    return {};
  }
  auto receiveToken() { return asio::bind_cancellation_slot(readSig.slot(), asio::as_tuple(asio::use_awaitable)); }
  void receiveDone(error_code& ec) {
    if (ec == asio::error::operation_aborted && passed(readDeadline, Clock::now())) ec = asio::error::timed_out;
    if (ec == asio::error::eof) ended();
  }

  // The client has ended its stream: it no longer counts as its worker's
  // load, though what it is owed may still be on its way.
  void ended() {
    sawEof = true;
    dropLoad();
  }
  void dropLoad() {
    if (load != nullptr) load->fetch_sub(1, std::memory_order_relaxed);
    load = nullptr;
  }

  asio::awaitable<IoResult> send(std::span<const std::uint8_t> b) {
    if (passed(writeDeadline, Clock::now())) co_return IoResult{0, asio::error::timed_out};
    auto [ec, n] = co_await asio::async_write(
        sock, asio::buffer(b.data(), b.size()),
        asio::bind_cancellation_slot(writeSig.slot(), asio::as_tuple(asio::use_awaitable)));
    if (ec == asio::error::operation_aborted && passed(writeDeadline, Clock::now()))
      ec = asio::error::timed_out;
    co_return IoResult{n, ec};
  }

  // Moves the buffered bytes to the front and receives once into the rest.
  asio::awaitable<void> fill() {
    std::uint8_t* area = storage();
    if (r > 0) {
      std::memmove(area, area + r, w - r);
      w -= r;
      r = 0;
    }
    if (error_code blocked = receiveBlocked()) {
      readErr = blocked;
      co_return;
    }
    auto [ec, n] = co_await AsyncReceive(sock, asio::buffer(area + w, kReadAheadSize - w), receiveToken());
    receiveDone(ec);
    w += n;
    if (ec) readErr = ec;
  }

  // Fails pending operations whose deadline has passed and waits for the
  // next deadline ahead, if any.
  static void fireAndArm(const std::shared_ptr<State>& self) {
    const auto now = Clock::now();
    if (passed(self->readDeadline, now)) self->readSig.emit(asio::cancellation_type::terminal);
    if (passed(self->writeDeadline, now)) self->writeSig.emit(asio::cancellation_type::terminal);
    arm(self, now);
  }

  static void arm(const std::shared_ptr<State>& self, Clock::time_point now) {
    Deadline next;
    for (Deadline d : {self->readDeadline, self->writeDeadline})
      if (d != Deadline{} && d > now && (next == Deadline{} || d < next)) next = d;
    if (next == Deadline{} || !self->sock.is_open()) {
      self->timer.reset();  // a pending wait ends as aborted
      self->armedFor = {};
      return;
    }
    if (self->timer && self->armedFor != Deadline{} && self->armedFor <= next) return;
    if (!self->timer) self->timer = std::make_unique<CoarseTimer>(self->sock.get_executor());
    self->timer->expires_at(next);  // aborts an earlier wait
    self->armedFor = next;
    self->timer->async_wait([weak = std::weak_ptr<State>(self)](const error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      // Deadlines may have moved since this wait was set: fireAndArm looks
      // at the current ones. (A wait that ended just before it was moved
      // earlier also lands here; the new one is then simply set again.)
      if (auto s = weak.lock()) {
        s->armedFor = {};
        fireAndArm(s);
      }
    });
  }

  static void setDeadlines(const std::shared_ptr<State>& self, const Deadline* rd, const Deadline* wd) {
    if (rd) self->readDeadline = *rd;
    if (wd) self->writeDeadline = *wd;
    fireAndArm(self);
  }
};

namespace {

error_code notOpen() { return asio::error::bad_descriptor; }

asio::awaitable<PeekResult> peekImpl(std::shared_ptr<BufferedConn::State> s, std::size_t n) {
  if (!s) co_return PeekResult{{}, notOpen()};
  s->lastByte = -1;
  while (s->w - s->r < n && s->w - s->r < kReadAheadSize && !s->readErr) co_await s->fill();
  const std::span<const std::uint8_t> buffered =
      s->buf ? std::span<const std::uint8_t>(s->buf.get() + s->r, s->w - s->r) : std::span<const std::uint8_t>();
  if (n > kReadAheadSize) co_return PeekResult{buffered, ReaderErrc::buffer_full};
  if (buffered.size() < n) {
    error_code ec = s->takeReadErr();
    co_return PeekResult{buffered, ec ? ec : error_code(ReaderErrc::buffer_full)};
  }
  co_return PeekResult{buffered.first(n), {}};
}

asio::awaitable<IoResult> readImpl(std::shared_ptr<BufferedConn::State> s, std::span<std::uint8_t> p) {
  if (!s) co_return IoResult{0, notOpen()};
  s->lastByte = -1;
  if (p.empty()) co_return IoResult{0, s->w > s->r ? error_code() : s->takeReadErr()};
  if (s->r == s->w) {
    if (s->readErr) co_return IoResult{0, s->takeReadErr()};
    if (error_code blocked = s->receiveBlocked()) co_return IoResult{0, blocked};
    // A read as large as the buffer bypasses it.
    const bool direct = p.size() >= kReadAheadSize;
    s->r = s->w = 0;
    auto [ec, n] = co_await AsyncReceive(
        s->sock, direct ? asio::buffer(p.data(), p.size()) : asio::buffer(s->storage(), kReadAheadSize), s->receiveToken());
    s->receiveDone(ec);
    if (direct || n == 0) co_return IoResult{n, ec};
    s->w = n;
    if (ec) s->readErr = ec;
  }
  const std::size_t n = std::min(p.size(), s->w - s->r);
  std::memcpy(p.data(), s->buf.get() + s->r, n);
  s->r += n;
  co_return IoResult{n, {}};
}

asio::awaitable<ByteResult> readByteImpl(std::shared_ptr<BufferedConn::State> s) {
  if (!s) co_return ByteResult{0, notOpen()};
  s->lastByte = -1;
  while (s->r == s->w) {
    if (s->readErr) co_return ByteResult{0, s->takeReadErr()};
    co_await s->fill();
  }
  const std::uint8_t c = s->buf[s->r++];
  s->lastByte = c;
  co_return ByteResult{c, {}};
}

asio::awaitable<IoResult> writeImpl(std::shared_ptr<BufferedConn::State> s, std::span<const std::uint8_t> b) {
  if (!s) co_return IoResult{0, notOpen()};
  co_return co_await s->send(b);
}

}  // namespace

asio::awaitable<PeekResult> BufferedConn::Peek(std::size_t n) { return peekImpl(s_, n); }

asio::awaitable<IoResult> BufferedConn::Read(std::span<std::uint8_t> p) { return readImpl(s_, p); }

asio::awaitable<ByteResult> BufferedConn::ReadByte() { return readByteImpl(s_); }

error_code BufferedConn::UnreadByte() {
  if (!s_) return notOpen();
  State& s = *s_;
  if (s.lastByte < 0 || (s.r == 0 && s.w > 0)) return ReaderErrc::invalid_unread_byte;
  if (s.r > 0) {
    --s.r;
  } else {
    s.w = 1;  // empty buffer: the byte becomes its only content
  }
  s.storage()[s.r] = static_cast<std::uint8_t>(s.lastByte);
  s.lastByte = -1;
  return {};
}

std::size_t BufferedConn::Buffered() const { return s_ ? s_->w - s_->r : 0; }

asio::awaitable<IoResult> BufferedConn::Write(std::span<const std::uint8_t> b) { return writeImpl(s_, b); }

asio::awaitable<IoResult> BufferedConn::Write(std::string_view b) {
  return writeImpl(s_, std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

error_code BufferedConn::Close() {
  if (!s_) return notOpen();
  s_->timer.reset();
  s_->armedFor = {};
  error_code ec;
  s_->sock.close(ec);
  return ec;
}

void BufferedConn::SetDeadline(Deadline t) {
  if (s_) State::setDeadlines(s_, &t, &t);
}

void BufferedConn::SetReadDeadline(Deadline t) {
  if (s_) State::setDeadlines(s_, &t, nullptr);
}

void BufferedConn::CancelRead() { SetReadDeadline(Clock::now()); }

tcp::socket& BufferedConn::Socket() { return s_->sock; }

void BufferedConn::CountIn(base::Traffic& traffic) {
  if (!s_ || s_->traffic != nullptr) return;
  s_->traffic = &traffic;
  traffic.connectionsTotal.fetch_add(1, std::memory_order_relaxed);
  traffic.connectionsOpen.fetch_add(1, std::memory_order_relaxed);
  base::AllConnections().opened.fetch_add(1, std::memory_order_relaxed);
}

base::Traffic* BufferedConn::Counters() const { return s_ ? s_->traffic : nullptr; }

void BufferedConn::HoldLoad(std::atomic<std::int64_t>& load) {
  if (!s_ || s_->load != nullptr) return;
  s_->load = &load;
}

bool BufferedConn::ReceiveNow() {
  if (!s_ || s_->w > s_->r || s_->readErr || s_->sawEof) return true;
  State& s = *s_;
  s.r = s.w = 0;
  const IoResult got = TryReceive(s.sock, {s.storage(), kReadAheadSize});
  if (got.ec == asio::error::would_block) {
    s.buf.reset();
    return false;
  }
  s.w = got.n;
  if (got.ec == asio::error::eof) s.ended();
  if (got.ec) s.readErr = got.ec;
  return true;
}

namespace {

// Drained read-ahead storage goes until a later Peek or Read needs it again.
void releaseDrained(BufferedConn::State& s) {
  if (s.r < s.w) return;
  s.r = s.w = 0;
  s.buf.reset();
}

asio::awaitable<IoResult> readSomeImpl(std::shared_ptr<BufferedConn::State> s, std::span<std::uint8_t> p) {
  if (!s) co_return IoResult{0, notOpen()};
  s->lastByte = -1;
  if (s->r < s->w) {
    const std::size_t n = std::min(p.size(), s->w - s->r);
    std::memcpy(p.data(), s->buf.get() + s->r, n);
    s->r += n;
    releaseDrained(*s);
    co_return IoResult{n, {}};
  }
  releaseDrained(*s);
  if (s->readErr) co_return IoResult{0, s->takeReadErr()};
  if (error_code blocked = s->receiveBlocked()) co_return IoResult{0, blocked};
  if (p.empty()) co_return IoResult{};
  auto [ec, n] = co_await AsyncReceive(s->sock, asio::buffer(p.data(), p.size()), s->receiveToken());
  s->receiveDone(ec);
  co_return IoResult{n, ec};
}

}  // namespace

asio::awaitable<IoResult> BufferedConn::ReadSome(std::span<std::uint8_t> p) { return readSomeImpl(s_, p); }

IoResult BufferedConn::TryRead(std::span<std::uint8_t> p) {
  if (!s_) return IoResult{0, notOpen()};
  State& s = *s_;
  s.lastByte = -1;
  if (s.r < s.w) {
    const std::size_t n = std::min(p.size(), s.w - s.r);
    std::memcpy(p.data(), s.buf.get() + s.r, n);
    s.r += n;
    releaseDrained(s);
    return IoResult{n, {}};
  }
  releaseDrained(s);
  if (s.readErr) return IoResult{0, s.takeReadErr()};
  if (error_code blocked = s.receiveBlocked()) return IoResult{0, blocked};
  if (p.empty()) return IoResult{};
  IoResult got = TryReceive(s.sock, p);
  if (got.ec == asio::error::eof) s.ended();
  return got;
}

error_code BufferedConn::ReceiveBlocked() {
  if (!s_) return notOpen();
  State& s = *s_;
  s.lastByte = -1;
  if (s.r < s.w) return {};
  releaseDrained(s);
  if (s.readErr) return s.takeReadErr();
  return s.receiveBlocked();
}

asio::cancellation_slot BufferedConn::ReadCancellation() { return s_->readSig.slot(); }

asio::cancellation_slot BufferedConn::WriteCancellation() { return s_->writeSig.slot(); }

void BufferedConn::ReceiveDone(error_code& ec) {
  if (s_) s_->receiveDone(ec);
}

void BufferedConn::SendDone(error_code& ec) {
  if (s_ && ec == asio::error::operation_aborted && passed(s_->writeDeadline, Clock::now())) ec = asio::error::timed_out;
}

IoResult BufferedConn::TryWrite(std::span<const std::uint8_t> b) {
  if (!s_) return IoResult{0, notOpen()};
  State& s = *s_;
  if (passed(s.writeDeadline, Clock::now())) return IoResult{0, asio::error::timed_out};
  return TrySend(s.sock, b);
}

IoResult TryReceive(tcp::socket& s, std::span<std::uint8_t> p) {
  if (!s.is_open()) return IoResult{0, notOpen()};
  bool drained = false;
  const long n = ReceiveTelling(s.native_handle(), p.data(), p.size(), drained);
  if (n > 0) {
    // Nothing is left: whatever comes next is announced, so the next read
    // waits for that instead of failing once first.
    if (drained) NextReadWaits(s);
    return IoResult{static_cast<std::size_t>(n), {}};
  }
  if (n == 0) return IoResult{0, p.empty() ? error_code() : error_code(asio::error::eof)};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult{0, asio::error::would_block};
  return IoResult{0, error_code(errno, asio::error::get_system_category())};
}

IoResult TrySend(tcp::socket& s, std::span<const std::uint8_t> b) {
  if (!s.is_open()) return IoResult{0, notOpen()};
  for (;;) {
    // No SIGPIPE for a peer that is gone: the failure comes back as EPIPE.
    const ssize_t n = ::send(s.native_handle(), b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return IoResult{static_cast<std::size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult{0, asio::error::would_block};
    return IoResult{0, error_code(errno, asio::error::get_system_category())};
  }
}

BufferedConn NewBufferedConn(tcp::socket c, std::string_view already) {
  BufferedConn conn;
  conn.s_ = std::make_shared<BufferedConn::State>(std::move(c));
  if (!already.empty()) {
    BufferedConn::State& s = *conn.s_;
    s.w = std::min(already.size(), kReadAheadSize);
    std::memcpy(s.storage(), already.data(), s.w);
  }
  return conn;
}

void CloseConn(BufferedConn* conn) noexcept {
  if (conn == nullptr || !*conn) return;
  try {
    conn->SetDeadline(Clock::now() + std::chrono::milliseconds(1));
    conn->Close();
  } catch (...) {
  }
}

void CloseConn(tcp::socket* conn) noexcept {
  if (conn == nullptr || !conn->is_open()) return;
  // A plain socket has no deadlines of its own: closing it fails its pending
  // operations at once.
  error_code ec;
  conn->close(ec);
}

namespace {

// Reads and drops what the peer still sends until it ends its stream, for a
// bounded time and number of bytes, then closes.
asio::awaitable<void> DrainThenClose(BufferedConn conn) {
  conn.SetReadDeadline(Clock::now() + kLingerTime);
  std::array<std::uint8_t, 2048> sink;
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    const IoResult got = co_await conn.ReadSome(sink);
    if (got.ec || got.n == 0) break;
    dropped += got.n;
  }
  CloseConn(&conn);
}

}  // namespace

void CloseGracefully(BufferedConn conn) noexcept {
  if (!conn) return;
  try {
    error_code ec;
    conn.Socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      CloseConn(&conn);
      return;
    }
    const auto executor = conn.Socket().get_executor();
    asio::co_spawn(executor, DrainThenClose(std::move(conn)), asio::detached);
  } catch (...) {
    CloseConn(&conn);
  }
}

}  // namespace vireo::net
