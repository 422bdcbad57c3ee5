// The proxy workers: --workers io_contexts, each run by one thread. A
// connection is served by one coroutine on one worker, so its sockets are only
// ever touched from that worker's thread. Each worker counts the client
// connections it serves, so that new ones go to the least loaded.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace vireo::port {

// Logs a fault that escaped a task on a worker, with its text:
// "Proxy Error a fault escaped a connection's task: <what()>", at most once
// a second for faults of the same text, the others counted.
void LogEscapedFault(const std::exception_ptr& fault);

// The completion of a connection's task (for co_spawn): a fault that escaped
// it is logged rather than lost.
inline constexpr auto kLogEscapedFault = [](const std::exception_ptr& fault) {
  if (fault) LogEscapedFault(fault);
};

class ProxyWorkers {
 public:
  // Starts `count` workers (one at least), never stopped: their threads may
  // still run while the process exits. Start-up starts the process's workers
  // once and hands them to the ports in their context.
  static ProxyWorkers& Start(std::size_t count);

  // Worker i, 0 <= i < Size().
  boost::asio::io_context& At(std::size_t i) { return *slots_[i].context; }
  std::size_t Size() const { return slots_.size(); }

  // The client connections worker i serves now: counted from the moment one
  // is given to it until it ends its stream or its last handle is gone.
  std::atomic<std::int64_t>& Load(std::size_t i) { return slots_[i].load; }

  // The worker with the fewest client connections; `current` when it has no
  // more than any other, else the first with the fewest after it, so that
  // equal workers take turns.
  std::size_t LeastLoaded(std::size_t current) const;

 private:
  explicit ProxyWorkers(std::size_t count);

  // One cache line each: every worker writes its own count, and the choice
  // reads them all.
  struct alignas(64) Slot {
    std::unique_ptr<boost::asio::io_context> context;
    std::atomic<std::int64_t> load{0};
  };
  std::vector<Slot> slots_;
  std::vector<std::jthread> threads_;
};

}  // namespace vireo::port
