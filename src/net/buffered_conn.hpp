// BufferedConn: a client connection with a read-ahead buffer and deadlines, and the
// quick and graceful closes.
#pragma once

#include "base/traffic.hpp"
#include "net/sockets.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

namespace vireo::net {

// Size of the read-ahead buffer of a client connection.
inline constexpr std::size_t kReadAheadSize = 4096;

// Result of a read or a write: bytes moved, and the failure if any. End of
// stream is boost::asio::error::eof; a missed deadline is
// boost::asio::error::timed_out.
struct IoResult {
  std::size_t n = 0;
  boost::system::error_code ec;
};

// Failures of the read-ahead reader itself.
enum class ReaderErrc {
  buffer_full = 1,      // more bytes asked for than the buffer can hold or the stream gave
  invalid_unread_byte,  // UnreadByte() without a byte read just before it
};
const boost::system::error_category& ReaderCategory();
boost::system::error_code make_error_code(ReaderErrc e);

}  // namespace vireo::net

template <>
struct boost::system::is_error_code_enum<vireo::net::ReaderErrc> : std::true_type {};

namespace vireo::net {

// A point in time after which reads or writes fail; the zero value means none.
using Deadline = std::chrono::steady_clock::time_point;

struct PeekResult {
  std::span<const std::uint8_t> bytes;  // valid until the next read of the connection
  boost::system::error_code ec;
};

struct ByteResult {
  std::uint8_t byte = 0;
  boost::system::error_code ec;
};

// An accepted TCP connection whose reads go through a read-ahead buffer, so
// that its first bytes can be looked at and still reach the destination later.
// Every copy of the handle shares one socket, one reader and one buffer.
// Writes go straight to the socket.
//
// Not thread-safe: use a connection only from the thread (or strand) that
// runs its executor. One read and one write may be pending at a time.
class BufferedConn {
 public:
  BufferedConn() = default;  // empty: holds no connection
  explicit operator bool() const { return static_cast<bool>(s_); }

  // The next n bytes, not consumed. Reads until n bytes are buffered or a read
  // fails; fewer bytes come with an error when the stream fails first or n is
  // beyond the buffer (ReaderErrc::buffer_full). A following UnreadByte fails.
  boost::asio::awaitable<PeekResult> Peek(std::size_t n);
  // Buffered bytes first, never more than are buffered; the socket is read
  // only when the buffer is empty.
  boost::asio::awaitable<IoResult> Read(std::span<std::uint8_t> p);
  boost::asio::awaitable<ByteResult> ReadByte();
  // Puts back the byte the last ReadByte returned; fails when the last
  // operation was anything else, also when it was an UnreadByte.
  boost::system::error_code UnreadByte();
  // Bytes buffered and not yet consumed.
  std::size_t Buffered() const;

  // Writes all of b (or fails).
  boost::asio::awaitable<IoResult> Write(std::span<const std::uint8_t> b);
  boost::asio::awaitable<IoResult> Write(std::string_view b);
  boost::system::error_code Close();

  // Deadlines bound pending and later operations; one already passed fails
  // them at once. Deadline{} removes the deadline. No timer exists while no
  // deadline lies ahead. They are how connection work is bounded in time:
  // each socket operation is bound to its direction's cancellation signal,
  // which the connection's CoarseTimer emits when the deadline passes, and
  // the operation then fails with boost::asio::error::timed_out.
  void SetDeadline(Deadline t);
  void SetReadDeadline(Deadline t);
  // Ends a pending read at once and fails every later one, both with
  // boost::asio::error::timed_out as a passed read deadline does, until the
  // next SetReadDeadline: the read deadline becomes now.
  void CancelRead();

  boost::asio::ip::tcp::socket& Socket();

  // The counters of the port the connection came in on (shared by all of that
  // port's connections). Attaching them counts the connection, and counts it
  // as open until its last handle is gone; the relay and the plain-HTTP side
  // add the bytes they move to them. Null when none are attached.
  void CountIn(base::Traffic& traffic);
  base::Traffic* Counters() const;
  // A count of the connection already added to `load` (its worker's), taken
  // off again when the client ends its stream or the last handle is gone.
  void HoldLoad(std::atomic<std::int64_t>& load);

  // One receive into the read-ahead buffer that never waits, for a connection
  // that has read nothing yet: true when it brought bytes, the end of the
  // stream or a failure (which the next read reports); false when nothing
  // has arrived yet, and then no storage is kept.
  bool ReceiveNow();

  // For the relay and the receives of net/stream_io, which keep no buffer of
  // this connection's own.
  //
  // Buffered bytes first, never more than are buffered; when none are left,
  // one receive straight into p. Either way the read-ahead storage is let go
  // once it is drained. Bound by the read deadline like Read.
  boost::asio::awaitable<IoResult> ReadSome(std::span<std::uint8_t> p);
  // One read that never waits: buffered bytes first (the read-ahead storage
  // is let go once they are all taken), then a failure met earlier, then what
  // the socket holds now; boost::asio::error::would_block when it holds
  // nothing yet.
  IoResult TryRead(std::span<std::uint8_t> p);
  // One write that never waits: as much of b as the socket takes now,
  // boost::asio::error::would_block when it takes nothing.
  IoResult TryWrite(std::span<const std::uint8_t> b);

  // The pieces of a receive or send that completes through a handler rather
  // than a coroutine. Before a receive: with nothing buffered, lets the
  // drained read-ahead storage go and gives the failure the receive would
  // meet at once (a failure met earlier, the end of the stream, a passed
  // deadline), or none. The receive or send on Socket() is bound to the
  // deadline's cancellation slot, and its failure is handed to ReceiveDone or
  // SendDone, which tell a missed deadline as a time-out (and note the end of
  // the stream). Only with a connection that holds a socket.
  boost::system::error_code ReceiveBlocked();
  boost::asio::cancellation_slot ReadCancellation();
  boost::asio::cancellation_slot WriteCancellation();
  void ReceiveDone(boost::system::error_code& ec);
  void SendDone(boost::system::error_code& ec);

  struct State;

 private:
  friend BufferedConn NewBufferedConn(boost::asio::ip::tcp::socket c, std::string_view already);
  std::shared_ptr<State> s_;
};

// One receive or send on s that never waits (the socket's own mode is left
// alone): boost::asio::error::would_block when nothing can move now, eof when
// the peer has ended its stream.
IoResult TryReceive(boost::asio::ip::tcp::socket& s, std::span<std::uint8_t> p);
IoResult TrySend(boost::asio::ip::tcp::socket& s, std::span<const std::uint8_t> b);


// Takes over c and puts a read-ahead reader of kReadAheadSize bytes in front of
// it, holding `already` (bytes of c's stream read before, at most
// kReadAheadSize) as the first to be read.
BufferedConn NewBufferedConn(boost::asio::ip::tcp::socket c, std::string_view already = {});

// Quick close that never fails: a deadline of now plus 1 ms on both
// directions, then close. A null pointer or an empty slot is left alone.
void CloseConn(BufferedConn* conn) noexcept;
void CloseConn(boost::asio::ip::tcp::socket* conn) noexcept;

// Ends a connection without resetting away what was written last. Closing a
// socket that holds unread bytes sends a reset, and a reset can destroy the
// reply still on its way to the peer. So the sending side is shut down first
// (the peer reads everything, then the end of the stream), and what the peer
// still sends is read and dropped until it ends its stream too, for at most
// kLingerTime and kLingerBytes; then the connection is closed. Runs as a task
// of its own on the connection's executor.
inline constexpr std::chrono::seconds kLingerTime{2};
inline constexpr std::size_t kLingerBytes = 1024 * 1024;
void CloseGracefully(BufferedConn conn) noexcept;

}  // namespace vireo::net
