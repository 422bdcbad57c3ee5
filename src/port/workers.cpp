// The proxy workers: one io_context per core, each run by one thread.
#include "port/workers.hpp"

#include "base/immortal.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <new>

namespace vireo::port {

ProxyWorkers& ProxyWorkers::Get() {
  // Worker threads may still run while the process exits.
  static base::Immortal<ProxyWorkers> workers(std::max(1u, std::thread::hardware_concurrency()));
  return *workers;
}

ProxyWorkers::ProxyWorkers(std::size_t count) {
  contexts_.reserve(count);
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Each context is run by exactly one thread: tell Asio so it can skip locking.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    // Build the context's socket machinery now (it needs descriptors of its
    // own), not at the first connection, which may come when none are left.
    boost::asio::ip::tcp::socket prime(*contexts_.back());
  }
  for (auto& ctx : contexts_) {
    threads_.emplace_back([c = ctx.get()] {
      auto guard = boost::asio::make_work_guard(*c);
      for (;;) {
        try {
          c->run();
          return;
        } catch (...) {
          // A fault escaping one connection's task must not stop the worker.
        }
      }
    });
  }
}

}  // namespace vireo::port
