// The port listeners: one acceptor per granted port, each with an accept loop that never gives up.
#include "port/listeners.hpp"

#include "base/counters.hpp"
#include "base/immortal.hpp"
#include "base/logger.hpp"
#include "port/descriptor_budget.hpp"
#include "port/dispatch.hpp"
#include "port/workers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace vireo::port {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr int kListenBacklog = 4096;

// Ports this process listens on, with their acceptors (never closed).
class ListenerTable {
 public:
  BindOutcome Bind(std::int64_t port) {
    std::lock_guard lock(mu_);
    if (acceptors_.contains(port)) return BindOutcome::kAlreadyListening;
    if (port < 1 || port > 65535) return BindOutcome::kUnavailable;

    asio::io_context& home = ProxyWorkers::Get().Next();
    auto acceptor = std::make_shared<tcp::acceptor>(home);
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    acceptor->open(at.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(at, ec);
    if (!ec) acceptor->listen(kListenBacklog, ec);
    if (ec) return BindOutcome::kUnavailable;

    acceptors_.emplace(port, acceptor);
    // The port is counted from now on, also while it carries nothing.
    base::PortTraffic(port);
    asio::co_spawn(home, AcceptLoop(acceptor, port), asio::detached);
    return BindOutcome::kListening;
  }

  bool Contains(std::int64_t port) const {
    std::lock_guard lock(mu_);
    return acceptors_.contains(port);
  }

 private:
  // The accept failures of one listener, told without flooding the log: the
  // first of a run at once, then one line a second at most, with the count of
  // failures since the line before.
  class AcceptFailures {
   public:
    void Failed(const boost::system::error_code& ec) {
      const auto now = std::chrono::steady_clock::now();
      ++untold_;
      if (!inRun_) {
        base::Logger().Info("Proxy Error", ec);
      } else if (now - toldAt_ >= kTellEvery) {
        base::Logger().Info("Proxy Error", ec, "(" + std::to_string(untold_) + " failures since the last line)");
      } else {
        return;
      }
      inRun_ = true;
      toldAt_ = now;
      untold_ = 0;
    }
    void Succeeded() {
      inRun_ = false;
      untold_ = 0;
    }

   private:
    static constexpr auto kTellEvery = std::chrono::seconds(1);
    bool inRun_ = false;
    std::chrono::steady_clock::time_point toldAt_{};
    std::size_t untold_ = 0;
  };

  // Accepts for ever. While descriptors run short, and after a failed accept
  // (for example when they ran out all the same), it pauses briefly instead:
  // waiting clients stay in the listen backlog and the loop never spins.
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor, std::int64_t port) {
    asio::steady_timer pause(acceptor->get_executor());
    AcceptFailures failures;
    for (;;) {
      if (!MayAccept()) {
        pause.expires_after(kAcceptRetry);
        co_await pause.async_wait(use_tuple);
        continue;
      }
      asio::io_context& worker = ProxyWorkers::Get().Next();
      boost::system::error_code ec;
      tcp::socket sock(worker);
      try {
        std::tie(ec, sock) = co_await acceptor->async_accept(worker, use_tuple);
      } catch (const boost::system::system_error& e) {
        ec = e.code();  // the loop outlives any failure of one accept
      }
      if (ec) {
        failures.Failed(ec);
        pause.expires_after(kAcceptRetry);
        co_await pause.async_wait(use_tuple);
        continue;
      }
      failures.Succeeded();
      asio::co_spawn(worker, ServeConnection(std::move(sock), port), asio::detached);
    }
  }

  mutable std::mutex mu_;
  std::map<std::int64_t, std::shared_ptr<tcp::acceptor>> acceptors_;
};

ListenerTable& Listeners() {
  static base::Immortal<ListenerTable> table;
  return *table;
}

}  // namespace

BindOutcome BindPortListener(std::int64_t port) { return Listeners().Bind(port); }

bool IsListening(std::int64_t port) { return Listeners().Contains(port); }

void StartPortProxy(std::int64_t port) {
  base::Logger().Info("Proxy start", port);
  BindPortListener(port);
}

}  // namespace vireo::port
