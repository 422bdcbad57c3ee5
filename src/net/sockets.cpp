// Sockets made by the system calls themselves in non-blocking mode, handed to Asio.
#include "net/sockets.hpp"

#include <boost/version.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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
};

}  // namespace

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

}  // namespace vireo::net
