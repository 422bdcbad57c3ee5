// The port listeners: one acceptor per granted port, each with an accept loop that never gives up.
#include "port/listeners.hpp"

#include "base/counters.hpp"
#include "base/immortal.hpp"
#include "base/logger.hpp"
#include "port/client_access.hpp"
#include "port/descriptor_budget.hpp"
#include "port/dispatch.hpp"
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
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr int kListenBacklog = 4096;
constexpr int kAcceptBatch = 32;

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
  return ec;
}

// The accept failures of one port, on all of its workers together, told
// without flooding the log: the first of a run at once, then one line a second
// at most, with the count of failures since the line before.
class AcceptFailures {
 public:
  void Failed(const boost::system::error_code& ec) {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    ++untold_;
    if (!inRun_.load(std::memory_order_relaxed)) {
      base::Logger().Info("Proxy Error", ec);
    } else if (now - toldAt_ >= kTellEvery) {
      std::string note = "(";
      note += std::to_string(untold_);
      note += " failures since the last line)";
      base::Logger().Info("Proxy Error", ec, note);
    } else {
      return;
    }
    inRun_.store(true, std::memory_order_relaxed);
    toldAt_ = now;
    untold_ = 0;
  }
  // Called for every accept: no lock unless a run of failures is to be ended.
  void Succeeded() {
    if (!inRun_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mu_);
    inRun_.store(false, std::memory_order_relaxed);
    untold_ = 0;
  }

 private:
  static constexpr auto kTellEvery = std::chrono::seconds(1);
  std::mutex mu_;
  std::atomic<bool> inRun_{false};
  std::chrono::steady_clock::time_point toldAt_{};
  std::size_t untold_ = 0;
};

// Whether the rules let the client at `peer` use the port. A connection from
// the port's own address (this machine, dialling the address the port listens
// on from that same address, as the first-use request does) always may; only a
// client outside the rules costs the look at the local address.
bool ClientAllowed(int fd, const sockaddr_storage& peer, socklen_t peerLength) {
  const std::optional<MappedAddress> client = Mapped(peer, peerLength);
  if (!client) return false;
  if (Access().rules.Allows(*client)) return true;
  sockaddr_storage local;
  socklen_t localLength = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return false;
  return Mapped(local, localLength) == client;
}

// Accepts on one worker for ever, and that worker serves what it accepts.
// Every worker runs one loop per port on its own descriptor of the port's one
// listening socket (a duplicate, not a second socket: no other socket can
// join it, as one bound with SO_REUSEPORT could). A waiting client wakes every
// worker that is idle; the first takes it and the others find nothing, so
// the connections go to the workers that have time for them.
//
// It takes what is waiting, a batch at a time so that a burst does not keep
// the worker from the connections it serves already, then waits for more.
// While descriptors run short, and after a failed accept (for example when
// they ran out all the same), it pauses briefly instead: waiting clients stay
// in the listen backlog and the loop never spins.
asio::awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor, std::int64_t port,
                                 std::shared_ptr<AcceptFailures> failures) {
  const auto executor = acceptor->get_executor();
  base::Traffic& traffic = base::PortTraffic(port);
  const tcp protocol = acceptor->local_endpoint().protocol();
  asio::steady_timer pause(executor);
  for (;;) {
    if (!acceptor->is_open()) co_return;  // closed by StopAccepting
    boost::system::error_code ec;
    bool drained = false;
    for (int taken = 0; taken < kAcceptBatch && !ec && !drained; ++taken) {
      if (!MayAccept()) {
        ec = asio::error::no_descriptors;
        break;
      }
      sockaddr_storage peer;
      socklen_t peerLength = sizeof peer;
      const int fd = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&peer), &peerLength,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          drained = true;
        } else if (errno != EINTR && errno != ECONNABORTED) {
          ec.assign(errno, asio::error::get_system_category());
          failures->Failed(ec);
        }
        continue;
      }
      tcp::socket sock = net::AdoptNonBlocking(executor, protocol, fd, ec);
      if (ec) {
        failures->Failed(ec);
        continue;
      }
      failures->Succeeded();
      // Counted from its accept, so that the descriptor reserve sees it at once.
      const bool denied = !ClientAllowed(fd, peer, peerLength);
      net::BufferedConn conn = net::NewBufferedConn(std::move(sock));
      conn.CountIn(traffic);
      ServeAccepted(std::move(conn), port, denied);
    }
    if (ec) {
      pause.expires_after(kAcceptRetry);
      co_await pause.async_wait(use_tuple);
    } else if (drained) {
      auto [waited] = co_await acceptor->async_wait(tcp::acceptor::wait_read, use_tuple);
      if (!acceptor->is_open()) co_return;
      if (waited) {
        failures->Failed(waited);
        pause.expires_after(kAcceptRetry);
        co_await pause.async_wait(use_tuple);
      }
    } else {
      co_await asio::post(executor, asio::use_awaitable);  // a full batch: the served connections first
    }
  }
}

// Ports this process listens on, with their listening sockets (closed only
// when the process stops accepting for good).
class ListenerTable {
 public:
  BindOutcome Bind(std::int64_t port) {
    std::lock_guard lock(mu_);
    if (listening_.contains(port)) return BindOutcome::kAlreadyListening;
    if (stopped_) return BindOutcome::kUnavailable;
    if (port < 1 || port > 65535) return BindOutcome::kUnavailable;

    ProxyWorkers& workers = ProxyWorkers::Get();
    boost::system::error_code ec;
    tcp::acceptor first = OpenPortListener(workers.At(0), static_cast<std::uint16_t>(port), ec);
    if (ec) return BindOutcome::kUnavailable;
    std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
    acceptors.push_back(std::make_shared<tcp::acceptor>(std::move(first)));
    for (std::size_t i = 1; i < workers.Size(); ++i) {
      const int copy = ::fcntl(acceptors.front()->native_handle(), F_DUPFD_CLOEXEC, 0);
      if (copy < 0) break;  // fewer loops then: the others still serve the port
      auto acceptor = std::make_shared<tcp::acceptor>(workers.At(i));
      acceptor->assign(acceptors.front()->local_endpoint().protocol(), copy, ec);
      if (ec) {
        ::close(copy);
        break;
      }
      acceptors.push_back(std::move(acceptor));
    }
    listening_.emplace(port, acceptors);
    // The port is counted from now on, also while it carries nothing.
    base::PortTraffic(port);
    auto failures = std::make_shared<AcceptFailures>();
    for (auto& acceptor : acceptors) {
      const auto executor = acceptor->get_executor();
      asio::co_spawn(executor, AcceptLoop(std::move(acceptor), port, failures), asio::detached);
    }
    return BindOutcome::kListening;
  }

  bool Contains(std::int64_t port) const {
    std::lock_guard lock(mu_);
    return listening_.contains(port);
  }

  void StopAll() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [port, acceptors] : listening_) {
      for (auto& acceptor : acceptors) {
        // On the acceptor's own worker: its loop wakes, finds it closed and ends.
        asio::post(acceptor->get_executor(), [acceptor] {
          boost::system::error_code ignored;
          acceptor->close(ignored);
        });
      }
    }
  }

 private:
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::map<std::int64_t, std::vector<std::shared_ptr<tcp::acceptor>>> listening_;
};

ListenerTable& Listeners() {
  static base::Immortal<ListenerTable> table;
  return *table;
}

}  // namespace

tcp::acceptor OpenPortListener(asio::io_context& ctx, std::uint16_t port, boost::system::error_code& ec) {
  tcp::acceptor acceptor(ctx);
  const tcp::endpoint at(Access().listen, port);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // "::" serves IPv4 clients too, whatever the system's default.
  if (!ec && at.address().is_v6() && at.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) ec = SetInheritedOptions(acceptor);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  // The accept loops call accept4 themselves, which must never block. (The
  // mode belongs to the socket: its duplicates share it.)
  if (!ec) acceptor.native_non_blocking(true, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return acceptor;
}

BindOutcome BindPortListener(std::int64_t port) { return Listeners().Bind(port); }

bool IsListening(std::int64_t port) { return Listeners().Contains(port); }

void StopAccepting() { Listeners().StopAll(); }

void StartPortProxy(std::int64_t port) {
  base::Logger().Info("Proxy start", port);
  BindPortListener(port);
}

}  // namespace vireo::port
