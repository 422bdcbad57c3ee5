// The proxy workers: one io_context per core, each run by one thread. Every
// worker accepts on every port and serves what it accepted, one coroutine per
// connection; a connection's sockets are only ever touched from that worker's
// thread.
#pragma once

#include <boost/asio/io_context.hpp>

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

  // Worker i, 0 <= i < Size().
  boost::asio::io_context& At(std::size_t i) { return *contexts_[i]; }
  std::size_t Size() const { return contexts_.size(); }

 private:
  friend class base::Immortal<ProxyWorkers>;
  explicit ProxyWorkers(std::size_t count);

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::jthread> threads_;
};

}  // namespace vireo::port
