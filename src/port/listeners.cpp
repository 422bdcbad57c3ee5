// The port listeners: one listening socket per granted port, waited on by one worker at a time, never giving up.
#include "port/listeners.hpp"

#include "base/counters.hpp"
#include "base/immortal.hpp"
#include "base/limited_lines.hpp"
#include "port/client_access.hpp"
#include "port/descriptor_budget.hpp"
#include "port/dispatch.hpp"
#include "port/upkeep.hpp"
#include "port/workers.hpp"
#include "net/buffered_conn.hpp"
#include "net/sockets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vireo::port {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr int kListenBacklog = 4096;
constexpr int kDeferAcceptSeconds = 1;
using DeferAccept = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_DEFER_ACCEPT>;

// Every option here is inherited by the sockets the listener accepts (Linux
// copies them at accept), so an accepted connection needs no call of its own:
// keep-alive probes after 30 s idle and every 30 s after that, so that a
// vanished client is noticed even while nothing is relayed, and no Nagle delay.
constexpr int kKeepAliveSeconds = 30;

boost::system::error_code SetInheritedOptions(tcp::acceptor& a) {
  boost::system::error_code ec;
  using KeepIdle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
  using KeepInterval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
  a.set_option(asio::socket_base::keep_alive(true), ec);
  if (!ec) a.set_option(KeepIdle(kKeepAliveSeconds), ec);
  if (!ec) a.set_option(KeepInterval(kKeepAliveSeconds), ec);
  if (!ec) a.set_option(tcp::no_delay(true), ec);
  // Each receive then tells whether it left anything behind (AsyncReceive).
  if (!ec) net::AskQueuedAfterReceive(a.native_handle());
  return ec;
}

// The accept failures of each port, on all of its workers together, told
// without flooding the log: "Proxy Error <failure>" at once, then one line a
// second at most, with the count of failures since the line before.
void AcceptFailed(std::int64_t port, const boost::system::error_code& ec) {
  static base::Immortal<base::LimitedLines<base::LastText>> lines;
  lines->Note({port, {}}, [&](base::LastText& last) {
    last.text = base::JoinLogValues("Proxy Error", ec);
    last.what = "failures";
  });
}

// Whether the rules let the client at `peer` use the port. A connection from
// the port's own address (this machine, dialling the address the port listens
// on from that same address, as the first-use request does) always may; only a
// client outside the rules costs the look at the local address.
bool ClientAllowed(const AddressRules& rules, int fd, const sockaddr_storage& peer, socklen_t peerLength) {
  const std::optional<MappedAddress> client = Mapped(peer, peerLength);
  if (!client) return false;
  if (rules.Allows(*client)) return true;
  sockaddr_storage local;
  socklen_t localLength = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return false;
  return Mapped(local, localLength) == client;
}

// Takes over an accepted descriptor on worker `w` (its thread) and serves it
// there. The worker's count holds the connection already.
void Serve(std::size_t w, int fd, const sockaddr_storage& peer, socklen_t peerLength, tcp protocol,
           std::int64_t port, const PortContext& context) {
  ProxyWorkers& workers = context.workers;
  boost::system::error_code ec;
  tcp::socket sock = net::AdoptNonBlocking(workers.At(w).get_executor(), protocol, fd, ec);
  if (ec) {
    workers.Load(w).fetch_sub(1, std::memory_order_relaxed);
    AcceptFailed(port, ec);
    return;
  }
  const bool denied = !ClientAllowed(context.settings.access.rules, fd, peer, peerLength);
  net::BufferedConn conn = net::NewBufferedConn(std::move(sock));
  conn.HoldLoad(workers.Load(w));
  // Counted from its accept, so that the descriptor reserve sees it at once.
  conn.CountIn(base::PortTraffic(port));
  ServeAccepted(std::move(conn), port, context, denied);
}

// One port's listening socket, waited on by one worker at a time.
//
// The socket is in exactly one worker's event set, so a new client wakes that
// one thread and no other, and it accepts. The client is served by the worker
// with the fewest connections (this one, unless another has fewer), and the
// wait moves to that one once this has two more. So a port holds one
// descriptor however many workers run, an idle port costs nothing, and the
// connections of one busy port spread over every worker.
//
// The wait is handed on by the thread that holds it: the socket leaves this
// worker's event set, joins the next one's and is waited on there. (Asio's
// reactor locks each descriptor, so a wait may be started from another thread
// than the one that runs its context.) The lock orders hand-overs against
// Stop, which shuts the socket down: the waiting worker then wakes, finds the
// port stopped and closes it.
class PortListener : public std::enable_shared_from_this<PortListener> {
 public:
  PortListener(int fd, tcp protocol, std::int64_t port, const PortContext& context)
      : fd_(fd), protocol_(protocol), port_(port), context_(context) {}
  PortListener(const PortListener&) = delete;
  PortListener& operator=(const PortListener&) = delete;

  // The first wait, on the least loaded worker; the ports take turns to be
  // the first asked, so that idle workers share the ports' first clients.
  void Start() {
    static std::atomic<std::size_t> turn{0};
    ProxyWorkers& workers = context_.workers;
    std::lock_guard lock(mu_);
    ArmOn(workers.LeastLoaded(turn.fetch_add(1, std::memory_order_relaxed) % workers.Size()));
  }

  void Stop() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // A listening socket that is shut down stops listening and wakes its waiter.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  // Registers the socket with worker `w` and waits there until a client is
  // waiting. Caller holds mu_, and no worker holds the socket.
  void ArmOn(std::size_t w) {
    boost::system::error_code ec;
    auto waiter = std::make_unique<tcp::socket>(net::WaitableIn(context_.workers.At(w).get_executor(), protocol_, fd_, ec));
    if (ec) {
      AcceptFailed(port_, ec);  // the event set refused it: try again shortly
      return PauseOn(w);
    }
    waiter_ = std::move(waiter);
    at_ = w;
    Wait();
  }

  void Wait() {
    waiter_->async_wait(tcp::socket::wait_read,
                        [self = shared_from_this()](const boost::system::error_code& ec) { self->Ready(ec); });
  }

  // Takes the socket out of its worker's event set. Caller holds mu_.
  void Disarm() {
    if (!waiter_) return;
    boost::system::error_code ignored;
    waiter_->release(ignored);
    waiter_.reset();
  }

  // Waits kAcceptRetry on worker `w`, then waits for clients there again.
  // Meanwhile they wait in the listen backlog. Caller holds mu_.
  void PauseOn(std::size_t w) {
    Disarm();
    auto pause = std::make_shared<asio::steady_timer>(context_.workers.At(w), kAcceptRetry);
    pause->async_wait([self = shared_from_this(), pause, w](const boost::system::error_code&) {
      std::lock_guard lock(self->mu_);
      if (self->stopped_) return self->Close();
      self->ArmOn(w);
    });
  }

  void Close() {
    Disarm();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // On the waiting worker's thread: a client is waiting, or the wait failed.
  void Ready(const boost::system::error_code& waited) {
    ProxyWorkers& workers = context_.workers;
    std::lock_guard lock(mu_);
    const std::size_t here = at_;
    if (stopped_) return Close();
    if (waited) {
      AcceptFailed(port_, waited);
      return PauseOn(here);
    }
    // Near the descriptor limit (the reserve logs that), clients wait in the backlog.
    if (!MayAccept()) return PauseOn(here);
    sockaddr_storage peer;
    socklen_t peerLength = sizeof peer;
    const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
      AcceptFailed(port_, boost::system::error_code(errno, asio::error::get_system_category()));
      return PauseOn(here);
    }
    // The client is served by the worker with the fewest connections: this
    // one, unless another has fewer.
    const std::size_t serving = workers.LeastLoaded(here);
    if (fd >= 0) {
      workers.Load(serving).fetch_add(1, std::memory_order_relaxed);
      if (serving == here) {
        Serve(here, fd, peer, peerLength, protocol_, port_, context_);
      } else {
        asio::post(workers.At(serving), [self = shared_from_this(), serving, fd, peer, peerLength] {
          Serve(serving, fd, peer, peerLength, self->protocol_, self->port_, self->context_);
        });
      }
    }
    // The next client is awaited by the worker with the fewest connections
    // now, so that it wakes the one that serves it; while this one has at
    // most one more than that, the wait stays (moving it costs three system
    // calls, and clients one after another stay on one worker).
    const std::size_t least = workers.LeastLoaded(here);
    const bool stay = least == here || workers.Load(here).load(std::memory_order_relaxed) <=
                                           workers.Load(least).load(std::memory_order_relaxed) + 1;
    if (stay) return Wait();  // more clients may be waiting already
    const std::size_t next = least;
    Disarm();
    ArmOn(next);
  }

  std::mutex mu_;
  int fd_;  // the listening socket, this object's own
  const tcp protocol_;
  const std::int64_t port_;
  const PortContext& context_;
  std::unique_ptr<tcp::socket> waiter_;  // fd_ in worker at_'s event set, while one waits on it
  std::size_t at_ = 0;
  bool stopped_ = false;
};

// Ports this process listens on, with their listeners (stopped only when the
// process stops accepting for good).
class ListenerTable {
 public:
  BindOutcome Bind(std::int64_t port, const PortContext& context) {
    std::lock_guard lock(mu_);
    if (listening_.contains(port)) return BindOutcome::kAlreadyListening;
    if (stopped_) return BindOutcome::kUnavailable;
    if (port < 1 || port > 65535) return BindOutcome::kUnavailable;

    boost::system::error_code ec;
    tcp::acceptor opened = OpenPortListener(context.workers.At(0), context.settings.access.listen,
                                            static_cast<std::uint16_t>(port), ec);
    if (ec) {
      const bool out = ec == asio::error::no_descriptors || ec.value() == ENFILE || ec.value() == ENOBUFS ||
                       ec.value() == ENOMEM;
      return out ? BindOutcome::kNoDescriptors : BindOutcome::kUnavailable;
    }
    const tcp protocol = opened.local_endpoint().protocol();
    // The listener owns the descriptor from here; the workers take turns to wait on it.
    auto listener = std::make_shared<PortListener>(opened.release(ec), protocol, port, context);
    listening_.emplace(port, listener);
    // The port is counted from now on, also while it carries nothing.
    base::PortTraffic(port);
    // From the first port on, the upkeep keeps the descriptor count fresh for the accept path.
    StartUpkeep(context.workers);
    listener->Start();
    return BindOutcome::kListening;
  }

  bool Contains(std::int64_t port) const {
    std::lock_guard lock(mu_);
    return listening_.contains(port);
  }

  void StopAll() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [port, listener] : listening_) listener->Stop();
  }

 private:
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::map<std::int64_t, std::shared_ptr<PortListener>> listening_;
};

ListenerTable& Listeners() {
  static base::Immortal<ListenerTable> table;
  return *table;
}

}  // namespace

tcp::acceptor OpenPortListener(asio::io_context& ctx, const asio::ip::address& listen, std::uint16_t port,
                               boost::system::error_code& ec) {
  tcp::acceptor acceptor(ctx);
  const tcp::endpoint at(listen, port);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // "::" serves IPv4 clients too, whatever the system's default.
  if (!ec && at.address().is_v6() && at.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) ec = SetInheritedOptions(acceptor);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  // A client is accepted once its first bytes are in, so that its first read
  // finds them; one that stays silent comes a second later all the same and
  // meets the first-request time.
  if (!ec) acceptor.set_option(DeferAccept(kDeferAcceptSeconds), ec);
  // The listener calls accept4 itself, which must never block.
  if (!ec) acceptor.native_non_blocking(true, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return acceptor;
}

BindOutcome BindPortListener(std::int64_t port, const PortContext& context) {
  return Listeners().Bind(port, context);
}

bool IsListening(std::int64_t port) { return Listeners().Contains(port); }

void StopAccepting() { Listeners().StopAll(); }

void StartPortProxy(std::int64_t port, const PortContext& context) {
  base::Logger().Info("Proxy start", port);
  BindPortListener(port, context);
}

}  // namespace vireo::port
