// The proxy workers: --workers io_contexts, each run by one thread.
#include "port/workers.hpp"

#include "base/immortal.hpp"
#include "base/limited_lines.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <mutex>
#include <string>

namespace vireo::port {
namespace {

constexpr std::string_view kEscapedFault = "Proxy Error a fault escaped a connection's task:";
constexpr std::string_view kNotAnException = "a fault that is no std::exception";

}  // namespace

void LogEscapedFault(const std::exception_ptr& fault) {
  std::string what;
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = kNotAnException;
  }
  static base::Immortal<base::LimitedLines<base::LastText>> lines;
  lines->Note({0, std::string(base::KindOfText(what))}, [&](base::LastText& last) {
    last.text = base::JoinLogValues(kEscapedFault, what);
    last.what = "faults like it";
  });
}

ProxyWorkers& ProxyWorkers::Start(std::size_t count) {
  // Worker threads may still run while the process exits: the pools are
  // never destroyed, and stay listed so that none counts as leaked.
  static std::mutex mu;
  static base::Immortal<std::vector<ProxyWorkers*>> started;
  std::lock_guard lock(mu);
  started->push_back(new ProxyWorkers(std::max<std::size_t>(1, count)));
  return *started->back();
}

std::size_t ProxyWorkers::LeastLoaded(std::size_t current) const {
  const std::size_t n = slots_.size();
  std::size_t best = current;
  std::int64_t fewest = slots_[current].load.load(std::memory_order_relaxed);
  for (std::size_t step = 1; step < n && fewest > 0; ++step) {
    const std::size_t i = (current + step) % n;
    const std::int64_t load = slots_[i].load.load(std::memory_order_relaxed);
    if (load < fewest) {
      best = i;
      fewest = load;
    }
  }
  return best;
}

ProxyWorkers::ProxyWorkers(std::size_t count) : slots_(count) {
  threads_.reserve(count);
  for (Slot& slot : slots_) {
    // Each context is run by exactly one thread. (Asio keeps its locks with
    // this hint: the listeners hand a port's wait from one worker's thread to
    // another worker's event set.)
    slot.context = std::make_unique<boost::asio::io_context>(1);
    // Build the context's socket machinery now (it needs descriptors of its
    // own), not at the first connection, which may come when none are left.
    boost::asio::ip::tcp::socket prime(*slot.context);
  }
  for (Slot& slot : slots_) {
    threads_.emplace_back([c = slot.context.get()] {
      auto guard = boost::asio::make_work_guard(*c);
      for (;;) {
        try {
          c->run();
          return;
        } catch (...) {
          // A fault escaping one connection's task must not stop the worker.
          LogEscapedFault(std::current_exception());
        }
      }
    });
  }
}

}  // namespace vireo::port
