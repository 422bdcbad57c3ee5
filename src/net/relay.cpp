// The relay between a client and its upstream: errors, scratch space and the port proxy's pairing.
#include "net/relay.hpp"

#include "base/errors.hpp"
#include "net/sockets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include <exception>
#include <memory>
#include <vector>

namespace vireo::net {

namespace asio = boost::asio;
using asio::ip::tcp;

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

asio::awaitable<IoResult> relayRead(tcp::socket& s, std::span<std::uint8_t> p) {
  auto [ec, n] = co_await AsyncReceive(s, asio::buffer(p.data(), p.size()), asio::as_tuple(asio::use_awaitable));
  co_return IoResult{n, ec};
}

asio::awaitable<IoResult> relayWrite(tcp::socket& s, std::span<const std::uint8_t> b) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(b.data(), b.size()), asio::as_tuple(asio::use_awaitable));
  co_return IoResult{n, ec};
}

void relayClose(tcp::socket& s) {
  boost::system::error_code ec;
  s.close(ec);
}

void relayReset(tcp::socket& s) { CloseWithReset(s); }

void relayReset(BufferedConn& c) {
  if (!c) return;
  ResetOnClose(c.Socket());
  c.Close();
}

void relayShutdownSend(tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
}

IoResult relayTryRead(tcp::socket& s, std::span<std::uint8_t> p) { return TryReceive(s, p); }

IoResult relayTryWrite(tcp::socket& s, std::span<const std::uint8_t> b) { return TrySend(s, b); }

namespace detail {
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

RelayBlock RelayBlock::Take() {
  RelayBlock b;
  auto& free = Pool().free;
  if (free.empty()) {
    b.p_ = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayBulkSize);
  } else {
    b.p_ = std::move(free.back());
    free.pop_back();
  }
  return b;
}

RelayBlock& RelayBlock::operator=(RelayBlock&& other) noexcept {
  if (this != &other) {
    RelayBlock old(std::move(*this));
    p_ = std::move(other.p_);
  }
  return *this;
}

RelayBlock::~RelayBlock() {
  if (!p_) return;
  try {
    auto& free = Pool().free;
    if (free.size() < kPooledBlocks) free.push_back(std::move(p_));
  } catch (...) {
  }
}

std::uint8_t* RelayScratch() {
  thread_local const std::unique_ptr<std::uint8_t[]> area =
      std::make_unique_for_overwrite<std::uint8_t[]>(kRelayBulkSize);
  return area.get();
}

}  // namespace detail

template asio::awaitable<void> Join<BufferedConn, tcp::socket>(BufferedConn, tcp::socket, RelayCallback, bool);
template void StartRelay<BufferedConn, tcp::socket>(const asio::any_io_executor&, BufferedConn, tcp::socket,
                                                    RelayCallback);

}  // namespace vireo::net
