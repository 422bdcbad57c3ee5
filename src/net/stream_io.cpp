// Receiving and sending on stream ends: the block pool, the scratch area, and
// the receive and sends of the plain-HTTP side.
#include "net/stream_io.hpp"

#include "base/traffic.hpp"

#include <array>
#include <vector>

namespace vireo::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Blocks kept per thread for writes the peer could not take at once; more
// than this many in flight at a time are allocated and freed one by one.
constexpr std::size_t kPooledBlocks = 8;

struct BlockPool {
  std::vector<std::unique_ptr<std::uint8_t[]>> free;
};

BlockPool& Pool() {
  thread_local BlockPool pool;
  return pool;
}

}  // namespace

Block Block::Take() {
  Block b;
  auto& free = Pool().free;
  if (free.empty()) {
    b.p_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize);
  } else {
    b.p_ = std::move(free.back());
    free.pop_back();
  }
  return b;
}

Block& Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    Block old(std::move(*this));
    p_ = std::move(other.p_);
  }
  return *this;
}

Block::~Block() {
  if (!p_) return;
  try {
    auto& free = Pool().free;
    if (free.size() < kPooledBlocks) free.push_back(std::move(p_));
  } catch (...) {
  }
}

std::uint8_t* ThreadScratch() {
  thread_local const std::unique_ptr<std::uint8_t[]> area = std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize);
  return area.get();
}

std::span<std::uint8_t> Area::Room() {
  if (!block_) block_ = Block::Take();
  if (w_ == kCapacity && r_ > 0) {
    std::memmove(block_.data(), block_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  return {block_.data() + w_, kCapacity - w_};
}

asio::awaitable<error_code> Receive(BufferedConn& src, Area& area) {
  area.ReleaseIfEmpty();
  std::array<std::uint8_t, kWaitSize> first;
  const std::size_t want = std::min(first.size(), area.Empty() ? first.size() : area.Room().size());
  if (want == 0) co_return ReaderErrc::buffer_full;
  // The receive tries the socket at once and waits only when it has nothing.
  const std::span<std::uint8_t> wait(first.data(), want);
  const IoResult waited = co_await src.ReadSome(wait);
  const Burst got = ReadBehind(src, wait, waited, [&] { return area.Room(); });
  if (got.bytes.empty()) co_return got.ec ? got.ec : error_code(asio::error::eof);
  if (got.bytes.data() == first.data()) std::memcpy(area.Room().data(), first.data(), got.bytes.size());
  area.Commit(got.bytes.size());
  co_return error_code();
}

error_code SendNow(BufferedConn& dst, std::span<const std::uint8_t> bytes, std::atomic<std::uint64_t>* tally,
                   std::span<const std::uint8_t>& rest) {
  rest = bytes;
  if (bytes.empty()) return error_code();
  const IoResult put = dst.TryWrite(bytes);
  if (put.ec && put.ec != asio::error::would_block) return put.ec;
  const std::size_t sent = put.ec ? 0 : put.n;
  base::Tally(tally, sent);
  rest = bytes.subspan(sent);
  return error_code();
}

asio::awaitable<error_code> SendAll(BufferedConn& dst, std::span<const std::uint8_t> bytes,
                                    std::atomic<std::uint64_t>* tally) {
  std::span<const std::uint8_t> rest;
  const error_code failed = SendNow(dst, bytes, tally, rest);
  if (failed || rest.empty()) co_return failed;
  const IoResult put = co_await dst.Write(rest);
  base::Tally(tally, put.n);
  co_return put.ec;
}

}  // namespace vireo::net
