// Tests of BufferedConn.
#include "net/buffered_conn.hpp"

#include "base/errors.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using vireo::net::BufferedConn;
using vireo::net::ReaderErrc;
using namespace std::chrono_literals;

namespace {

// Copies the bytes, so the result stays valid after the reader's buffer has moved on, and a failed
// comparison prints as text.
std::string Text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// One accepted connection wrapped in a BufferedConn, with the peer's socket.
class BufferedConnTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so test runs side by side don't collide.
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    // The blocking connect can finish before accept is called, because the listening socket queues
    // the connection. That lets one thread play both sides.
    peer.connect(acceptor.local_endpoint());
    conn = vireo::net::NewBufferedConn(acceptor.accept());
  }

  // Runs one coroutine to its end on io, for at most `limit`.
  void Run(asio::awaitable<void> work, std::chrono::milliseconds limit = 5000ms) {
    // Both results are shared with the completion handler. After a timeout the coroutine is still
    // suspended on io, and plain locals would be gone when it ends later.
    auto done = std::make_shared<bool>(false);
    auto error = std::make_shared<std::exception_ptr>();
    asio::co_spawn(io, std::move(work), [done, error](std::exception_ptr e) {
      *error = e;
      *done = true;
    });
    // A context that ran out of work stays stopped, and without this a second Run in the same test
    // would return without running anything.
    io.restart();
    // Handlers run one at a time up to this moment, so the loop leaves as soon as the coroutine is
    // done, even if other timers are still pending.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!*done && std::chrono::steady_clock::now() < until) io.run_one_until(until);
    // This returns from Run only; the test body that called it goes on.
    ASSERT_TRUE(*done) << "coroutine did not finish in time";
    if (*error) std::rethrow_exception(*error);
  }

  // A blocking write with nobody reading meanwhile, so the data has to fit into the socket
  // buffers.
  void PeerSends(std::string_view data) { asio::write(peer, asio::buffer(data)); }

  asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
    // The timer waits on the coroutine's own executor, so other work on io proceeds during the
    // sleep.
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  // Declared first and so destroyed last: the socket and the connection below must not outlive
  // their context.
  asio::io_context io;
  tcp::socket peer{io};
  BufferedConn conn;
};

TEST_F(BufferedConnTest, UnreadByteOnlyRightAfterReadByte) {
  PeerSends("abc");
  Run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(conn.UnreadByte(), ReaderErrc::invalid_unread_byte) << "nothing read yet";

    auto first = co_await conn.ReadByte();
    EXPECT_FALSE(first.ec);
    EXPECT_EQ(first.byte, 'a');
    // The one-byte read pulled in all three bytes and handed out one, which leaves two.
    EXPECT_EQ(conn.Buffered(), 2u);
    EXPECT_FALSE(conn.UnreadByte());
    EXPECT_EQ(conn.Buffered(), 3u);
    EXPECT_EQ(conn.UnreadByte(), ReaderErrc::invalid_unread_byte) << "second unread in a row";

    auto again = co_await conn.ReadByte();
    EXPECT_EQ(again.byte, 'a');
    // Peek takes nothing, yet it ends the right to put back the 'a' just read.
    auto peeked = co_await conn.Peek(1);
    EXPECT_EQ(Text(peeked.bytes), "b");
    EXPECT_EQ(conn.UnreadByte(), ReaderErrc::invalid_unread_byte) << "after Peek";

    co_await conn.ReadByte();
    std::uint8_t buf[8];
    auto got = co_await conn.Read(buf);
    // After 'b' is taken only 'c' is left. Read returns that one byte and does not wait to fill
    // the eight asked for.
    EXPECT_EQ(got.n, 1u);
    EXPECT_EQ(buf[0], 'c');
    EXPECT_EQ(conn.UnreadByte(), ReaderErrc::invalid_unread_byte) << "after Read";
  }());
}

// The dispatcher's look at the first bytes: one byte read and put back, then
// a peek of what is buffered. The bytes stay first for the next Read.
TEST_F(BufferedConnTest, PeekedHeadIsReadFirstAndExactlyOnce) {
  const std::string head = "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n";
  PeerSends(head);
  Run([&]() -> asio::awaitable<void> {
    co_await conn.ReadByte();
    EXPECT_FALSE(conn.UnreadByte());
    const std::size_t n = conn.Buffered();
    EXPECT_EQ(n, head.size());
    // The length is capped at what is buffered, so this peek never has to wait for the peer.
    auto peeked = co_await conn.Peek(std::min<std::size_t>(n, 2048));
    EXPECT_FALSE(peeked.ec);
    EXPECT_EQ(Text(peeked.bytes), head);
    EXPECT_EQ(conn.Buffered(), head.size());

    std::vector<std::uint8_t> buf(2048);
    auto got = co_await conn.Read(buf);
    EXPECT_EQ(got.n, head.size());
    EXPECT_EQ(Text(std::span(buf).first(got.n)), head);
    EXPECT_EQ(conn.Buffered(), 0u);
  }());
}

TEST_F(BufferedConnTest, PeekBeyondBufferAndReadsNeverPassWhatIsBuffered) {
  std::string data(6000, '\0');
  // The i / 256 part shifts the pattern in each block of 256: position 0 holds 0 and position 256
  // holds 1. Bytes lost or repeated in whole blocks would therefore show.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 256);
  PeerSends(data);
  Run([&]() -> asio::awaitable<void> {
    // 5000 is more than the buffer's 4096 bytes, so the request can't be met. Peek fills the
    // buffer, returns all of it and reports buffer_full along with the bytes.
    auto peeked = co_await conn.Peek(5000);
    EXPECT_EQ(peeked.ec, ReaderErrc::buffer_full);
    EXPECT_EQ(Text(peeked.bytes), data.substr(0, 4096));
    EXPECT_EQ(conn.Buffered(), 4096u);

    std::string got;
    std::vector<std::uint8_t> buf(8000);
    auto small = co_await conn.Read(std::span(buf).first(100));
    EXPECT_EQ(small.n, 100u);
    got += Text(std::span(buf).first(small.n));
    // The rest of the buffer only, although the socket holds more.
    auto rest = co_await conn.Read(buf);
    // 4096 - 100 = 3996.
    EXPECT_EQ(rest.n, 3996u);
    got += Text(std::span(buf).first(rest.n));
    EXPECT_EQ(conn.Buffered(), 0u);
    // The last 1904 bytes may arrive in several reads. The limit of 100 rounds keeps a reader that
    // returns nothing from looping forever.
    for (int i = 0; i < 100 && got.size() < data.size(); ++i) {
      auto more = co_await conn.Read(buf);
      EXPECT_FALSE(more.ec);
      // EXPECT_FALSE does not stop the test, so the loop has to be left explicitly.
      if (more.ec) break;
      got += Text(std::span(buf).first(more.n));
    }
    EXPECT_EQ(got, data);
  }());
}

TEST_F(BufferedConnTest, SmallReadFillsTheBuffer) {
  PeerSends(std::string(100, 'x'));
  Run([&]() -> asio::awaitable<void> {
    std::uint8_t buf[10];
    auto got = co_await conn.Read(buf);
    // Ten bytes were asked for, but the read fetched all 100 into the buffer, which saves a system
    // call for the next reads.
    EXPECT_EQ(got.n, 10u);
    EXPECT_EQ(conn.Buffered(), 90u);
  }());
}

TEST_F(BufferedConnTest, EndOfStreamAfterBufferedBytes) {
  PeerSends("abc");
  peer.shutdown(tcp::socket::shutdown_send);
  Run([&]() -> asio::awaitable<void> {
    // Five bytes are wanted and the stream ends after three, so both the short result and the
    // reason for it come back together.
    auto peeked = co_await conn.Peek(5);
    EXPECT_EQ(Text(peeked.bytes), "abc");
    EXPECT_EQ(peeked.ec, asio::error::eof);

    std::uint8_t buf[16];
    auto got = co_await conn.Read(buf);
    // The peek has already met the end of the stream, but buffered bytes are delivered without
    // error first. The end is reported by the next read, with 0 bytes.
    EXPECT_FALSE(got.ec);
    EXPECT_EQ(Text(std::span(buf).first(got.n)), "abc");
    auto end = co_await conn.Read(buf);
    EXPECT_EQ(end.n, 0u);
    EXPECT_EQ(end.ec, asio::error::eof);
    EXPECT_EQ(vireo::base::ErrorText(end.ec), "EOF");
    auto byte = co_await conn.ReadByte();
    EXPECT_EQ(byte.ec, asio::error::eof);
  }());
}

TEST_F(BufferedConnTest, PastDeadlineFailsPendingReadAtOnce) {
  Run([&]() -> asio::awaitable<void> {
    // Shared because the detached reader may still be running if the test ends early.
    auto result = std::make_shared<vireo::net::ByteResult>();
    auto finishedAt = std::make_shared<std::chrono::steady_clock::time_point>();
    // The connection and the results are coroutine parameters, not captures. Parameters live in
    // the coroutine's frame, while the closure is gone at the end of this statement.
    asio::co_spawn(
        io,
        [](BufferedConn c, auto result, auto finishedAt) -> asio::awaitable<void> {
          *result = co_await c.ReadByte();
          *finishedAt = std::chrono::steady_clock::now();
        }(conn, result, finishedAt),
        asio::detached);
    // Gives the reader time to start and block. The default time point means that it has not
    // finished.
    co_await Sleep(50ms);
    EXPECT_EQ(*finishedAt, std::chrono::steady_clock::time_point{}) << "read ended before the deadline";

    const auto setAt = std::chrono::steady_clock::now();
    // A moment already past: no timer has to run out, so the pending read itself must be
    // cancelled.
    conn.SetReadDeadline(setAt - 1s);
    // Yields to io so that the cancelled read can finish. The time it took is measured from setAt,
    // not from the end of this sleep.
    co_await Sleep(20ms);
    EXPECT_NE(*finishedAt, std::chrono::steady_clock::time_point{}) << "pending read still waits";
    EXPECT_LT(*finishedAt - setAt, 20ms);
    EXPECT_EQ(result->ec, asio::error::timed_out);
    EXPECT_EQ(vireo::base::ErrorText(result->ec), "i/o timeout");

    // Later reads fail too, writes are not bound by a read deadline, and a
    // cleared deadline lets reads through again.
    auto later = co_await conn.ReadByte();
    EXPECT_EQ(later.ec, asio::error::timed_out);
    auto wrote = co_await conn.Write(std::string_view("ok"));
    EXPECT_FALSE(wrote.ec);
    EXPECT_EQ(wrote.n, 2u);
    // A default time point means no deadline.
    conn.SetReadDeadline({});
    PeerSends("z");
    auto after = co_await conn.ReadByte();
    EXPECT_FALSE(after.ec);
    EXPECT_EQ(after.byte, 'z');
  }());
  char got[2];
  asio::read(peer, asio::buffer(got));
  EXPECT_EQ(std::string(got, 2), "ok");
}

// A cancelled read ends at once, as at a passed deadline (one set for later
// does not hold it), and so does every later read until the next
// SetReadDeadline; writes go on.
TEST_F(BufferedConnTest, CancelReadEndsThePendingReadAndLaterOnesUntilANewDeadline) {
  Run([&]() -> asio::awaitable<void> {
    conn.SetReadDeadline(std::chrono::steady_clock::now() + 1h);
    auto pending = std::make_shared<std::optional<vireo::net::ByteResult>>();
    asio::co_spawn(io, [c = conn, pending]() mutable -> asio::awaitable<void> { *pending = co_await c.ReadByte(); },
                   asio::detached);
    co_await Sleep(30ms);
    EXPECT_FALSE(pending->has_value());
    conn.CancelRead();
    co_await Sleep(20ms);
    EXPECT_EQ(pending->value_or(vireo::net::ByteResult{}).ec, asio::error::timed_out) << "the pending read still waits";

    PeerSends("z");
    auto later = co_await conn.ReadByte();
    EXPECT_EQ(later.ec, asio::error::timed_out);
    auto wrote = co_await conn.Write(std::string_view("ok"));
    EXPECT_FALSE(wrote.ec);
    conn.SetReadDeadline({});
    auto after = co_await conn.ReadByte();
    EXPECT_FALSE(after.ec);
    EXPECT_EQ(after.byte, 'z');
  }());
}

TEST_F(BufferedConnTest, FutureDeadlineEndsWaitAndCanBeMoved) {
  Run([&]() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    // This deadline covers reads and writes, so after it has passed the write below fails as well,
    // with no byte sent.
    conn.SetDeadline(start + 60ms);
    auto timedOut = co_await conn.ReadByte();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(timedOut.ec, asio::error::timed_out);
    EXPECT_GE(waited, 60ms);
    EXPECT_LT(waited, 2s);
    auto write = co_await conn.Write(std::string_view("x"));
    EXPECT_EQ(write.ec, asio::error::timed_out) << "passed deadline bounds writes too";
    EXPECT_EQ(write.n, 0u);

    // A deadline moved ahead and then cleared no longer fires.
    conn.SetDeadline(std::chrono::steady_clock::now() + 30ms);
    // The peer's byte arrives only after 80ms. If the 30ms deadline were still armed, the read
    // would end with timed_out before it.
    conn.SetDeadline({});
    auto readLater = [](BufferedConn c) -> asio::awaitable<vireo::net::ByteResult> {
      co_return co_await c.ReadByte();
    };
    asio::co_spawn(
        io,
        [](BufferedConnTest* self) -> asio::awaitable<void> {
          co_await self->Sleep(80ms);
          self->PeerSends("y");
        }(this),
        asio::detached);
    auto got = co_await readLater(conn);
    EXPECT_FALSE(got.ec);
    EXPECT_EQ(got.byte, 'y');
  }());
}

TEST_F(BufferedConnTest, MovedDeadlineHoldsWhereverAnEarlierWaitWasSet) {
  Run([&]() -> asio::awaitable<void> {
    using Clock = std::chrono::steady_clock;
    // Pushed on while the wait for the earlier one is pending: the read ends
    // at the later one, not when that wait ends.
    const auto start = Clock::now();
    conn.SetReadDeadline(start + 40ms);
    // The lower bound of 150ms below fails if the wait first set for 40ms still ends the read.
    conn.SetReadDeadline(start + 150ms);
    auto pushed = co_await conn.ReadByte();
    const auto pushedWaited = Clock::now() - start;
    EXPECT_EQ(pushed.ec, asio::error::timed_out);
    EXPECT_GE(pushedWaited, 150ms);
    EXPECT_LT(pushedWaited, 2s);

    // Brought forward again: the earlier one holds.
    const auto again = Clock::now();
    conn.SetReadDeadline(again + 3s);
    // Here the upper bound decides: a reader still held to the first deadline would wait 3s,
    // beyond the 2s allowed.
    conn.SetReadDeadline(again + 40ms);
    auto forward = co_await conn.ReadByte();
    const auto forwardWaited = Clock::now() - again;
    EXPECT_EQ(forward.ec, asio::error::timed_out);
    EXPECT_GE(forwardWaited, 40ms);
    EXPECT_LT(forwardWaited, 2s);
  }());
}

TEST_F(BufferedConnTest, CopiesShareOneReaderAndCloseEndsThePeer) {
  PeerSends("ab");
  Run([&]() -> asio::awaitable<void> {
    BufferedConn copy = conn;
    auto a = co_await copy.ReadByte();
    EXPECT_EQ(a.byte, 'a');
    EXPECT_FALSE(conn.UnreadByte()) << "the copy's byte read counts for the original";
    EXPECT_EQ(conn.Buffered(), 2u);
    EXPECT_FALSE(copy.Close());
    std::uint8_t buf[4];
    auto got = co_await conn.Read(buf);  // still buffered
    EXPECT_EQ(got.n, 2u);
    auto closed = co_await conn.Read(buf);
    EXPECT_TRUE(closed.ec);
  }());
  char c;
  boost::system::error_code ec;
  peer.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(BufferedConnTest, CloseConnIsQuietOnNullEmptyAndClosed) {
  // The casts choose between the two overloads, which a bare nullptr could not do.
  vireo::net::CloseConn(static_cast<BufferedConn*>(nullptr));
  vireo::net::CloseConn(static_cast<tcp::socket*>(nullptr));
  // A default-constructed connection has no socket behind it, which is a different case from a
  // socket that was never opened.
  BufferedConn empty;
  vireo::net::CloseConn(&empty);
  tcp::socket unopened(io);
  vireo::net::CloseConn(&unopened);

  vireo::net::CloseConn(&conn);
  vireo::net::CloseConn(&conn);  // already closed
  char c;
  boost::system::error_code ec;
  peer.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);

  vireo::net::CloseConn(&peer);
  EXPECT_FALSE(peer.is_open());
  vireo::net::CloseConn(&peer);
}

}  // namespace
