// Sockets made by the system calls themselves in non-blocking mode, handed to Asio.
#include "net/sockets.hpp"

#include <boost/version.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vireo::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Asio keeps whether it has made a socket non-blocking in the socket's state
// and offers no call that records it without switching the mode again; nor
// can it know that an adopted descriptor is no duplicate. The state is reached through the socket's protected implementation, named by a
// pointer to member taken in a derived class (no object of that class exists).
struct StateAccess : tcp::socket {
  static void MarkNonBlocking(tcp::socket& s) {
#if BOOST_VERSION >= 107900 && BOOST_VERSION < 109000
    auto& impl = s.*(&StateAccess::impl_);
    auto& state = impl.get_implementation().state_;
    state |= asio::detail::socket_ops::internal_non_blocking;
    // An adopted descriptor counts as a possible duplicate, which Asio then
    // takes out of its event set by a system call of its own at close. These
    // were made here, so the close alone takes them out.
    state &= ~asio::detail::socket_ops::possible_dup;
#else
    boost::system::error_code ignored;
    s.native_non_blocking(true, ignored);  // a Boost not checked against: the system call after all
#endif
  }

  static tcp Protocol(const tcp::socket& s) {
#if BOOST_VERSION >= 107900 && BOOST_VERSION < 109000
    return (s.*(&StateAccess::impl_)).get_implementation().protocol_;
#else
    boost::system::error_code ec;
    const tcp::endpoint local = s.local_endpoint(ec);
    return ec ? tcp::v4() : local.protocol();
#endif
  }
};

#if BOOST_VERSION >= 107900 && BOOST_VERSION < 109000 && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
// Asio's reactor keeps, per descriptor, whether the next operation of a kind
// tries the system call at once or waits for readiness first. The flag is a
// private member; an explicit instantiation may name it all the same, and the
// friend function below hands out the pointer to it.
using DescriptorState = asio::detail::epoll_reactor::descriptor_state;
using SpeculativeFlags = bool (DescriptorState::*)[asio::detail::epoll_reactor::max_ops];
SpeculativeFlags TrySpeculative();
template <SpeculativeFlags Member>
struct SpeculativeAccess {
  friend SpeculativeFlags TrySpeculative() { return Member; }
};
template struct SpeculativeAccess<&DescriptorState::try_speculative_>;

struct ReactorAccess : tcp::socket {
  static DescriptorState* StateOf(tcp::socket& s) { return (s.*(&ReactorAccess::impl_)).get_implementation().reactor_data_; }
};
#endif

}  // namespace

void KeepAlive(tcp::socket& s, std::chrono::seconds period) noexcept {
  if (!s.is_open()) return;
  const int on = 1;
  const int seconds = static_cast<int>(period.count());
  const int fd = s.native_handle();
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) != 0) return;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

tcp ProtocolOf(const tcp::socket& s) { return StateAccess::Protocol(s); }

void NextReadWaits(tcp::socket& s) {
#if BOOST_VERSION >= 107900 && BOOST_VERSION < 109000 && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
  // Asio tries a receive at once while the flag is set, and every readiness
  // event of the socket sets it again: cleared right after a receive found
  // nothing, it only skips the receive that would fail once more.
  if (DescriptorState* state = ReactorAccess::StateOf(s)) (state->*TrySpeculative())[asio::detail::epoll_reactor::read_op] = false;
#else
  (void)s;  // a Boost not checked against: the next read tries at once
#endif
}

bool NextReadTries(tcp::socket& s) {
#if BOOST_VERSION >= 107900 && BOOST_VERSION < 109000 && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
  if (DescriptorState* state = ReactorAccess::StateOf(s)) return (state->*TrySpeculative())[asio::detail::epoll_reactor::read_op];
#else
  (void)s;
#endif
  return true;
}

void AskQueuedAfterReceive(int fd) noexcept {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &on, sizeof on);
}

long ReceiveTelling(int fd, void* p, std::size_t n, bool& drained) noexcept {
  drained = false;
  ::iovec io{p, n};
  alignas(::cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  ::msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return got;
  // The kernel counts an end of stream still to be read as a byte left.
  for (::cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int left = 0;
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      drained = left == 0;
    }
  }
  return got;
}

tcp::socket WaitableIn(const asio::any_io_executor& ex, tcp protocol, int fd, boost::system::error_code& ec) {
  tcp::socket s(ex);
  s.assign(protocol, fd, ec);
  if (!ec) StateAccess::MarkNonBlocking(s);
  return s;
}

tcp::socket AdoptNonBlocking(const asio::any_io_executor& ex, tcp protocol, int fd, boost::system::error_code& ec) {
  tcp::socket s(ex);
  s.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return s;
  }
  StateAccess::MarkNonBlocking(s);
  return s;
}

tcp::socket OpenNonBlocking(const asio::any_io_executor& ex, tcp protocol, boost::system::error_code& ec) {
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    ec.assign(errno, asio::error::get_system_category());
    return tcp::socket(ex);
  }
  return AdoptNonBlocking(ex, protocol, fd, ec);
}

void ResetOnClose(tcp::socket& s) noexcept {
  if (!s.is_open()) return;
  const ::linger now{1, 0};
  // A failure leaves an ordinary close, which is never wrong, only slower to
  // let the port go.
  (void)::setsockopt(s.native_handle(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

void CloseWithReset(tcp::socket& s) noexcept {
  if (!s.is_open()) return;
  ResetOnClose(s);
  boost::system::error_code ignored;
  s.close(ignored);
}

}  // namespace vireo::net
