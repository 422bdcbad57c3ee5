// The relay: joins a client connection and its upstream connection and copies
// bytes both ways until either direction ends.
#pragma once

#include "proxykit/utils/util.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <concepts>
#include <exception>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace vireo::utils {

// Bytes moved per read and write of one relay direction.
inline constexpr std::size_t kRelayBufferSize = 1500;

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
void relayNoDelay(boost::asio::ip::tcp::socket& s);

inline boost::asio::awaitable<IoResult> relayRead(BufferedConn& c, std::span<std::uint8_t> p) { return c.Read(p); }
inline boost::asio::awaitable<IoResult> relayWrite(BufferedConn& c, std::span<const std::uint8_t> b) {
  return c.Write(b);
}
inline void relayClose(BufferedConn& c) { c.Close(); }
inline void relayNoDelay(BufferedConn& c) {
  if (c) relayNoDelay(c.Socket());
}
// Ends that are not TCP sockets have no Nagle delay to turn off.
template <class S>
void relayNoDelay(S&) {}

template <class S>
concept RelayEnd = std::movable<S> && requires(S& s, std::span<std::uint8_t> in, std::span<const std::uint8_t> out) {
  { relayRead(s, in) } -> std::same_as<boost::asio::awaitable<IoResult>>;
  { relayWrite(s, out) } -> std::same_as<boost::asio::awaitable<IoResult>>;
  relayClose(s);
};

struct CopyResult {
  boost::system::error_code err;
  std::int64_t flowCount = 0;
};

// Copies src to dst until a read or a write fails. Each read is written out at
// once and in full. flowCount counts every byte read and handed to the writer,
// those of a pass whose write then failed included.
template <RelayEnd Dst, RelayEnd Src>
boost::asio::awaitable<CopyResult> ioCopyV2(Dst& dst, Src& src) {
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
        const IoResult put = co_await relayWrite(dst, whole.first(n));
        err = put.ec;
      }
    } catch (...) {
      co_return CopyResult{err, flowCount};
    }
    if (err) co_return CopyResult{err, flowCount};
  }
}

namespace detail {

// The state of one relay, shared by the binder and its two copying tasks; a
// task that outlives the binder keeps both ends alive through it.
template <class Dst, class Src>
struct Relay {
  Relay(Dst d, Src s, RelayCallback f) : dst(std::move(d)), src(std::move(s)), fn(std::move(f)) {}

  Dst dst;
  Src src;
  RelayCallback fn;
  std::atomic<std::int64_t> rFlow{0};  // src to dst, published once when that copy ends
  std::atomic<std::int64_t> wFlow{0};  // dst to src
  // The error of the direction that ended first; the later one is dropped.
  std::optional<RelayError> first;
  // Held in an optional and only ever constructed in place or moved out by
  // construction: the handler's move assignment recurses in Boost 1.81.
  std::optional<boost::asio::any_completion_handler<void()>> waiter;
  boost::asio::any_io_executor executor;

  void put(RelayError err) {
    if (first) return;
    first = std::move(err);
    if (waiter) {
      // Resumes the binder on the relay's executor, never from inside a
      // copying task.
      boost::asio::post(executor, [h = std::move(*waiter)]() mutable { std::move(h)(); });
      waiter.reset();
    }
  }
};

// Completion of one copying task: publishes its count and puts its error. The
// task is ioCopyV2 itself, spawned with this handler, so an idle direction
// holds no coroutine frame besides the copy's own.
template <class Dst, class Src>
struct CopyDone {
  std::shared_ptr<Relay<Dst, Src>> relay;
  bool download;  // src to dst

  void operator()(std::exception_ptr thrown, CopyResult res) const noexcept {
    // Nothing may escape a detached task: an exception that ended the copy
    // ends the relay as a socket failure would.
    try {
      if (thrown) {
        try {
          std::rethrow_exception(thrown);
        } catch (...) {
          relay->put(RelayError::FromCurrentException());
        }
        return;
      }
      (download ? relay->rFlow : relay->wFlow).store(res.flowCount);
      relay->put(RelayError{res.err, std::nullopt});
    } catch (...) {
    }
  }
};

}  // namespace detail

// Joins dst and src: copies src to dst and dst to src in two tasks on the
// caller's executor, which must run on one thread (or a strand). Returns once
// the first direction has ended; if close is set, src and then dst are closed
// first, which makes the other direction end too. Then fn, if given, is called
// with that direction's error and the counts published so far (the other
// direction's count is 0 unless it has ended as well). With close clear the
// other direction keeps copying on its own and keeps both ends alive.
//
// An exception thrown after the relay is set up, the callback's own included,
// is handed to fn; if fn throws again, that exception leaves ioBindV2.
template <RelayEnd Dst, RelayEnd Src>
boost::asio::awaitable<void> ioBindV2(Dst dst, Src src, RelayCallback fn, bool close) {
  auto relay = std::make_shared<detail::Relay<Dst, Src>>(std::move(dst), std::move(src), std::move(fn));
  try {
    relay->executor = co_await boost::asio::this_coro::executor;
    // Each read is written out at once: small writes must not wait for Nagle.
    relayNoDelay(relay->dst);
    relayNoDelay(relay->src);
    boost::asio::co_spawn(relay->executor, ioCopyV2(relay->dst, relay->src),
                          detail::CopyDone<Dst, Src>{relay, true});
    boost::asio::co_spawn(relay->executor, ioCopyV2(relay->src, relay->dst),
                          detail::CopyDone<Dst, Src>{relay, false});

    // Both tasks run on this executor, so first and waiter need no lock.
    if (!relay->first) {
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
          [&relay](auto handler) { relay->waiter.emplace(std::move(handler)); }, boost::asio::use_awaitable);
    }
    const RelayError err = std::move(*relay->first);
    if (close) {
      try {
        relayClose(relay->src);
      } catch (...) {
      }
      try {
        relayClose(relay->dst);
      } catch (...) {
      }
    }
    if (relay->fn) relay->fn(err, relay->rFlow.load(), relay->wFlow.load());
  } catch (...) {
    if (relay->fn) relay->fn(RelayError::FromCurrentException(), relay->rFlow.load(), relay->wFlow.load());
  }
}

// The relay of the port proxy: dst is the client, src the upstream; both are
// closed when the first direction ends. Bytes still in the client's read-ahead
// buffer are the first ones sent upstream.
template <RelayEnd Dst, RelayEnd Src>
boost::asio::awaitable<void> IoBindV2(Dst dst, Src src, RelayCallback fn) {
  return ioBindV2(std::move(dst), std::move(src), std::move(fn), true);
}

// The pairing the port proxy uses is compiled once, in functionsV2.cpp.
extern template boost::asio::awaitable<void> ioBindV2<BufferedConn, boost::asio::ip::tcp::socket>(
    BufferedConn, boost::asio::ip::tcp::socket, RelayCallback, bool);

}  // namespace vireo::utils
