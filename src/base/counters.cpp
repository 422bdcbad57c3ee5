// The process's counters: per-port traffic, service calls and the start time.
#include "base/counters.hpp"

#include "base/immortal.hpp"
#include "base/unix_time.hpp"

#include <algorithm>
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

  // What `read` makes of each port's counters, in ascending port order.
  template <class Reading>
  std::vector<std::pair<std::int64_t, Reading>> All(Reading (*read)(const Traffic&)) {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::int64_t, Reading>> out;
    out.reserve(ports_.size());
    for (const auto& [port, traffic] : ports_) out.emplace_back(port, read(*traffic));
    return out;
  }

 private:
  std::mutex mu_;
  // The ordered map is what gives All its ascending ports.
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
// Indexed by the enumerator's value, so ServiceCall must count up from 0 without gaps and
// kServiceCalls must list each one; a fifth call missing there would index past the end.
std::array<CallCounters, kServiceCalls.size()> calls;

const std::int64_t startedAt = base::UnixSeconds();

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

std::vector<std::pair<std::int64_t, TrafficCounts>> AllPortTraffic() { return Table().All(&Read); }

void CountGrant(Traffic& traffic, std::chrono::steady_clock::duration took) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  const double seconds = static_cast<double>(micros) / 1e6;
  GrantTimes<std::atomic>& g = traffic.grants;
  for (std::size_t i = 0; i < kGrantBuckets.size(); ++i) {
    if (seconds <= kGrantBuckets[i]) g.within[i].fetch_add(1, std::memory_order_relaxed);
  }
  g.count.fetch_add(1, std::memory_order_relaxed);
  g.sumMicros.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(micros, 0)), std::memory_order_relaxed);
}

GrantCounts ReadGrants(const Traffic& traffic) {
  GrantCounts out;
  for (std::size_t i = 0; i < kGrantBuckets.size(); ++i) {
    out.within[i] = traffic.grants.within[i].load(std::memory_order_relaxed);
  }
  out.count = traffic.grants.count.load(std::memory_order_relaxed);
  out.sumMicros = traffic.grants.sumMicros.load(std::memory_order_relaxed);
  return out;
}

std::vector<std::pair<std::int64_t, GrantCounts>> AllPortGrants() { return Table().All(&ReadGrants); }

std::string_view ServiceCallName(ServiceCall call) {
  switch (call) {
    case ServiceCall::kSignIn: return "sign_in";
    case ServiceCall::kBalance: return "balance";
    case ServiceCall::kLineList: return "line_list";
    case ServiceCall::kStatic: return "static";
  }
  // Reached only by a value that is none of the enumerators.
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
