// Receiving and sending on the stream ends bytes move between (a client's or
// an upstream's BufferedConn, an upstream socket): pooled blocks, the receive
// that waits in a few bytes of its own and reads behind them at once, and sends
// that try the socket before they wait. Shared by the relay and the plain-HTTP
// side.
#pragma once

#include "net/buffered_conn.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace vireo::net {

// A connection waits for data with a receive into this many bytes of its own,
// so that an idle one holds no more than that.
inline constexpr std::size_t kWaitSize = 512;
// Bytes of a pooled block and of a thread's scratch area: what a receive that
// filled its wait bytes goes on to read at once, in all.
inline constexpr std::size_t kBlockSize = 64 * 1024;

// A kBlockSize buffer from a small per-thread pool; it goes back to the pool
// of the thread that lets it go.
class Block {
 public:
  Block() = default;
  Block(Block&&) noexcept = default;
  Block& operator=(Block&& other) noexcept;
  ~Block();

  static Block Take();
  std::uint8_t* data() const { return p_.get(); }
  explicit operator bool() const { return static_cast<bool>(p_); }

 private:
  std::unique_ptr<std::uint8_t[]> p_;
};

// This thread's kBlockSize area for reads that are written out before the
// reading task next waits. Nothing may be left in it across a suspension.
std::uint8_t* ThreadScratch();

// Bytes received from one side and not yet passed on. They sit in a pooled
// block that is held only while it holds bytes, so an idle connection keeps
// no buffer.
class Area {
 public:
  static constexpr std::size_t kCapacity = kBlockSize;

  std::span<const std::uint8_t> Data() const { return {block_.data() + r_, w_ - r_}; }
  bool Empty() const { return r_ == w_; }
  bool Full() const { return r_ == 0 && w_ == kCapacity; }
  void Consume(std::size_t n) {
    r_ += n;
    if (r_ == w_) r_ = w_ = 0;
  }
  // The room after the bytes held; they move to the front when the block's
  // end is reached.
  std::span<std::uint8_t> Room();
  void Commit(std::size_t n) { w_ += n; }
  void ReleaseIfEmpty() {
    if (Empty()) block_ = Block();
  }

 private:
  Block block_;
  std::size_t r_ = 0;
  std::size_t w_ = 0;
};

// One read or write that never waits. A read takes what a BufferedConn has
// buffered first, then what the socket holds now; a write hands the socket
// what it takes now. boost::asio::error::would_block when nothing moves.
inline IoResult ReadNow(boost::asio::ip::tcp::socket& s, std::span<std::uint8_t> p) { return TryReceive(s, p); }
inline IoResult ReadNow(BufferedConn& c, std::span<std::uint8_t> p) { return c.TryRead(p); }
inline IoResult WriteNow(boost::asio::ip::tcp::socket& s, std::span<const std::uint8_t> b) { return TrySend(s, b); }
inline IoResult WriteNow(BufferedConn& c, std::span<const std::uint8_t> b) { return c.TryWrite(b); }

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
// (`wait`). When that receive (`got`) filled `wait` and the area that
// `areaFor()` gives is larger, the bytes move to the front of the area and
// what else has arrived is read behind them at once, without a wait.
// `areaFor` is asked only then, after the wait, on the thread that goes on
// with the bytes.
template <class Src, class AreaFor>
Burst ReadBehind(Src& src, std::span<std::uint8_t> wait, const IoResult& got, AreaFor areaFor) {
  const std::size_t n = std::min(got.n, wait.size());
  const std::span<const std::uint8_t> waited = wait.first(n);
  if (n < wait.size()) return Burst{waited, got.ec, {}};
  const std::span<std::uint8_t> area = areaFor();
  if (area.size() <= n) return Burst{waited, got.ec, {}};
  std::memcpy(area.data(), wait.data(), n);
  const IoResult more = ReadNow(src, area.subspan(n));
  if (!more.ec) return Burst{area.first(n + std::min(more.n, area.size() - n)), got.ec, {}};
  const bool empty = more.ec == boost::asio::error::would_block;
  return Burst{area.first(n), got.ec, empty ? boost::system::error_code() : more.ec, empty && !got.ec};
}

// One receive into `area` (whose room must not be empty): it waits in
// kWaitSize bytes and reads behind them into the area. Returns the failure, or
// none when bytes arrived. A failure met after some bytes is met again by the
// next receive.
boost::asio::awaitable<boost::system::error_code> Receive(BufferedConn& src, Area& area);

// Writes what of `bytes` the socket takes at once, without a wait, and adds
// it to `tally`; `rest` is left with what it did not take. Returns the
// failure, if any.
boost::system::error_code SendNow(BufferedConn& dst, std::span<const std::uint8_t> bytes,
                                  std::atomic<std::uint64_t>* tally, std::span<const std::uint8_t>& rest);

// Writes all of `bytes`; a write the socket takes at once costs no wait. The
// bytes written are added to `tally` (one add per call, or two when the
// socket took only part at once).
boost::asio::awaitable<boost::system::error_code> SendAll(BufferedConn& dst, std::span<const std::uint8_t> bytes,
                                                          std::atomic<std::uint64_t>* tally);

}  // namespace vireo::net
