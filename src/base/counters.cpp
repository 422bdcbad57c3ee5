// The process's counters: per-port traffic, service calls and the start time.
#include "base/counters.hpp"

#include "base/immortal.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

namespace vireo::base {
namespace {

// Port -> its counters. Entries are never removed, so the addresses handed out
// stay valid for connections still running on any thread.
class TrafficTable {
 public:
  base::Traffic& Of(std::int64_t port) {
    std::lock_guard lock(mu_);
    std::unique_ptr<base::Traffic>& slot = ports_[port];
    if (!slot) {
      slot = std::make_unique<base::Traffic>();
      slot->port = port;
    }
    return *slot;
  }

  std::vector<std::pair<std::int64_t, TrafficCounts>> All() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::int64_t, TrafficCounts>> out;
    out.reserve(ports_.size());
    for (const auto& [port, traffic] : ports_) out.emplace_back(port, Read(*traffic));
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::int64_t, std::unique_ptr<base::Traffic>> ports_;
};

TrafficTable& Table() {
  static base::Immortal<TrafficTable> table;
  return *table;
}

struct CallCounters {
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> failed{0};
};
std::array<CallCounters, kServiceCalls.size()> calls;

std::int64_t UnixNow() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

const std::int64_t startedAt = UnixNow();

}  // namespace

base::Traffic& PortTraffic(std::int64_t port) { return Table().Of(port); }

ConnectionTotals& AllConnections() noexcept {
  // Constant-initialised and never destroyed: connections may still close
  // while the process exits.
  static constinit ConnectionTotals totals;
  return totals;
}

std::atomic<std::int64_t>& HttpClientSockets() noexcept {
  static constinit std::atomic<std::int64_t> open{0};
  return open;
}

// All counters are eight bytes: a reading as large as the table's counters together misses none.
static_assert(sizeof(TrafficCounts) == std::tuple_size_v<decltype(kPortCounters)> * sizeof(std::uint64_t));

TrafficCounts Read(const base::Traffic& t) {
  TrafficCounts counts;
  ForEachPortCounter([&](const auto& c) { counts.*c.read = (t.*c.live).load(std::memory_order_relaxed); });
  return counts;
}

std::vector<std::pair<std::int64_t, TrafficCounts>> AllPortTraffic() { return Table().All(); }

std::string_view ServiceCallName(ServiceCall call) {
  switch (call) {
    case ServiceCall::kSignIn: return "sign_in";
    case ServiceCall::kBalance: return "balance";
    case ServiceCall::kLineList: return "line_list";
    case ServiceCall::kStatic: return "static";
  }
  return "";
}

void CountServiceCall(ServiceCall call, bool answered) {
  CallCounters& c = calls[static_cast<std::size_t>(call)];
  (answered ? c.answered : c.failed).fetch_add(1, std::memory_order_relaxed);
}

ServiceCallCounts ServiceCallCount(ServiceCall call) {
  const CallCounters& c = calls[static_cast<std::size_t>(call)];
  return {c.answered.load(std::memory_order_relaxed), c.failed.load(std::memory_order_relaxed)};
}

std::int64_t StartTime() { return startedAt; }

}  // namespace vireo::base
