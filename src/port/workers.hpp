// The proxy workers: one io_context per core, each run by one thread. A port's
// listener lives on one of them and hands each accepted connection to the next
// worker, where one coroutine serves it; a connection's sockets are only ever
// touched from that worker's thread.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace vireo::base {
template <class T>
class Immortal;
}  // namespace vireo::base

namespace vireo::port {

class ProxyWorkers {
 public:
  // The process's workers, started on first use and never stopped.
  static ProxyWorkers& Get();

  // The next worker, round-robin.
  boost::asio::io_context& Next();
  std::size_t Size() const { return contexts_.size(); }

 private:
  friend class base::Immortal<ProxyWorkers>;
  explicit ProxyWorkers(std::size_t count);

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::jthread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace vireo::port
