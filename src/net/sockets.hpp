// Sockets made by the system calls themselves (accept4, socket) in non-blocking mode, handed to Asio.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/version.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <utility>

namespace vireo::net {

// Takes over `fd`, a TCP socket of `protocol` that was made non-blocking when
// it was created (accept4 or socket with SOCK_NONBLOCK), and tells Asio so:
// otherwise Asio switches the mode once more with a system call of its own at
// the first wait. `fd` must be no duplicate of another descriptor: its close
// is taken to remove it from the event set. On failure the descriptor is closed and the socket left
// empty.
boost::asio::ip::tcp::socket AdoptNonBlocking(const boost::asio::any_io_executor& ex,
                                              boost::asio::ip::tcp protocol, int fd,
                                              boost::system::error_code& ec);

// A new TCP socket of `protocol`, non-blocking and closed on exec from the start.
boost::asio::ip::tcp::socket OpenNonBlocking(const boost::asio::any_io_executor& ex,
                                             boost::asio::ip::tcp protocol, boost::system::error_code& ec);

// Keep-alive probes on `s` after `period` of silence and every `period` after
// that, so that a peer that vanished is noticed while nothing is sent. A
// failure leaves the socket as it was.
void KeepAlive(boost::asio::ip::tcp::socket& s, std::chrono::seconds period) noexcept;

// The family an open socket was made or adopted with, asked of no system call.
boost::asio::ip::tcp ProtocolOf(const boost::asio::ip::tcp::socket& s);

// The next read of `s` waits for the socket to become readable instead of
// trying a receive first, which would only fail. Call it only right after a
// receive failed with would_block, before this thread next runs its event
// loop: whatever arrives from then on is announced, and the read takes it.
// (A receive that took less than it asked for proves nothing: an end of
// stream may be waiting behind its bytes, announced already.)
void NextReadWaits(boost::asio::ip::tcp::socket& s);
// Whether the next read of `s` tries a receive at once (Asio's own rule: it
// does unless a receive found the socket empty and no readiness came since).
bool NextReadTries(boost::asio::ip::tcp::socket& s);

// Asks the kernel to tell, with every receive on `fd`, whether anything is
// left behind the bytes it returned (TCP_INQ). Sockets accepted from a
// listening socket that asked inherit it. A kernel without it leaves the
// socket as it was, and its receives tell nothing.
void AskQueuedAfterReceive(int fd) noexcept;

// One receive on `fd` that never waits: the bytes (>0), 0 at the end of the
// stream, or -1 with errno. `drained` is set when the kernel told that
// nothing at all, no end of stream either, was left behind them.
long ReceiveTelling(int fd, void* p, std::size_t n, bool& drained) noexcept;

// The bytes of an AsyncReceive. Asio's reactor receives into them with
// ReceiveTelling, and a receive that left nothing behind counts as one that
// found the socket empty.
struct TellingBuffer : boost::asio::mutable_buffer {
  explicit TellingBuffer(boost::asio::mutable_buffer b) : boost::asio::mutable_buffer(b) {}
};

// One receive, completing as async_read_some does: handler(error_code, bytes).
// It is tried at once unless the last receive found the socket empty, or
// left nothing behind, and no readiness came since: then it waits for
// readiness first. On a short exchange that saves the receive that would
// fail after nearly every one that succeeds.
template <class Token>
auto AsyncReceive(boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer into, Token&& token) {
  return s.async_read_some(TellingBuffer(into), std::forward<Token>(token));
}

}  // namespace vireo::net

#if BOOST_VERSION >= 107900 && BOOST_VERSION < 109000 && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
// The reactor's receive for TellingBuffer: Asio's own, but through
// ReceiveTelling, and "exhausted" (the next receive waits for readiness) when
// nothing is left behind, not only at the end of the stream. A Boost not
// checked against uses Asio's receive unchanged: nothing is told, and the
// next receive is tried at once.
namespace boost::asio::detail {

template <>
class reactive_socket_recv_op_base<vireo::net::TellingBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type, const vireo::net::TellingBuffer& buffers,
                               socket_base::message_flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        buffers_(buffers) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    bool drained = false;
    const long n = vireo::net::ReceiveTelling(o->socket_, o->buffers_.data(), o->buffers_.size(), drained);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      o->bytes_transferred_ = 0;
      return done;
    }
    o->bytes_transferred_ = static_cast<std::size_t>(n);
    if (n == 0 && o->buffers_.size() > 0) {
      o->ec_ = boost::asio::error::eof;
      return done_and_exhausted;
    }
    return drained ? done_and_exhausted : done;
  }

 private:
  socket_type socket_;
  vireo::net::TellingBuffer buffers_;
};

}  // namespace boost::asio::detail
#endif

namespace vireo::net {

// `fd`, a non-blocking socket of `protocol` that stays the caller's (a
// listening one, say), in `ex`'s event set to wait on; release() takes it out
// again, and the object must not close it. Waits cost no mode switch.
boost::asio::ip::tcp::socket WaitableIn(const boost::asio::any_io_executor& ex, boost::asio::ip::tcp protocol, int fd,
                                        boost::system::error_code& ec);

// Makes the next close of `s` a reset (SO_LINGER on, with no time): whatever
// is still unsent is dropped and the peer's reads fail with a reset. The side
// that ends a connection first with an end of stream keeps its address pair in
// TIME_WAIT for a minute, and towards one node address that caps this side's
// new connections at its ephemeral ports a minute; a reset leaves nothing
// behind on this side. Only for a connection that this side ends with nothing
// left to deliver either way.
void ResetOnClose(boost::asio::ip::tcp::socket& s) noexcept;

// ResetOnClose, then close. Never fails; a closed socket is left alone.
void CloseWithReset(boost::asio::ip::tcp::socket& s) noexcept;

}  // namespace vireo::net
