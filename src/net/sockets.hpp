// Sockets made by the system calls themselves (accept4, socket) in non-blocking mode, handed to Asio.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>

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
