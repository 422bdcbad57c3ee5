// The descriptor reserve of the proxy ports: accepting pauses while the process is near its limit.
#include "port/descriptor_budget.hpp"

#include "base/immortal.hpp"
#include "base/logger.hpp"
#include "base/traffic.hpp"
#include "port/warm_connections.hpp"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vireo::port {
namespace {

using Clock = std::chrono::steady_clock;

// The proxy ports leave a reserve of descriptors to the rest of the process
// (the control API, service calls, the log): they stop accepting while the
// process is within the reserve of its descriptor limit.
//
// An accept asks only counters: the descriptors listed in /proc/self/fd at
// the last listing, plus two for each client connection opened since (its
// own, and an upstream later), less one for each closed since (it held at
// least its own). The estimate never falls below the truth for long: a
// listing sets it right. Listing costs time in proportion to the open
// descriptors (about 18 ms at 19,000), so it runs on a thread of its own,
// every 2 s, and more often only while the estimate nears the limit. The
// limit itself may be changed from outside at any time: an accept reads it
// again when the last reading is more than 20 ms old.
class DescriptorBudget {
 public:
  DescriptorBudget() {
    ReadLimit();
    Recount();
  }

  bool MayAccept() {
    // The limit may be lowered from outside just before a flood: read it
    // again when the last reading is 20 ms old (50 readings a second at
    // most, however fast connections come).
    const std::int64_t now = Clock::now().time_since_epoch().count();
    if (now - limitReadAt_.load(std::memory_order_relaxed) >= kLimitFreshFor.count()) ReadLimit();
    if (Estimate() + reserve_.load(std::memory_order_relaxed) < limit_.load(std::memory_order_relaxed)) return true;
    // Node connections kept ready are given up before a client is turned away.
    if (DropAllWarm() > 0 &&
        Estimate() + reserve_.load(std::memory_order_relaxed) < limit_.load(std::memory_order_relaxed)) {
      return true;
    }
    // Told once a minute at most: a flood keeps the ports at the edge.
    std::int64_t told = toldAt_.load(std::memory_order_relaxed);
    if ((told == 0 || now - told >= kTellEvery.count()) &&
        toldAt_.compare_exchange_strong(told, now, std::memory_order_relaxed)) {
      base::Logger().Info("Proxy Error", "descriptors near the limit: ports stop accepting for now");
    }
    return false;
  }

  // Room for a node connection kept ahead of need: twice the reserve stays free.
  bool MayHoldSpare() {
    return Estimate() + 2 * reserve_.load(std::memory_order_relaxed) < limit_.load(std::memory_order_relaxed);
  }

  // One round of the keeper: the limit, then a listing when one is due.
  void Refresh(Clock::time_point now) {
    ReadLimit();
    const auto age = now - countedAt_;
    const bool near = Estimate() + 2 * reserve_.load(std::memory_order_relaxed) >= limit_.load(std::memory_order_relaxed);
    // Near the limit the listing is repeated, but never so often that it
    // takes more than a tenth of this thread's time.
    const auto nearEvery = std::max<Clock::duration>(kRecountNearLimit, 10 * lastListing_);
    if (age >= kRecountEvery || (near && age >= nearEvery)) Recount();
  }

 private:
  static constexpr auto kRecountEvery = std::chrono::seconds(2);
  static constexpr auto kRecountNearLimit = std::chrono::milliseconds(50);
  static constexpr auto kLimitFreshFor = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(20));
  static constexpr auto kTellEvery = std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1));
  static constexpr std::int64_t kMinReserve = 64;
  static constexpr std::int64_t kNoLimit = INT64_MAX / 4;

  struct Listing {
    std::int64_t listed = 0;        // descriptors in /proc/self/fd
    std::uint64_t openedAt = 0;     // connection totals when it was taken
    std::uint64_t closedAt = 0;
    std::int64_t warmAt = 0;        // descriptors of warm node connections then
  };

  std::int64_t Estimate() {
    Listing at;
    {
      std::lock_guard lock(mu_);
      at = listing_;
    }
    const base::ConnectionTotals& all = base::AllConnections();
    const auto opened = static_cast<std::int64_t>(all.opened.load(std::memory_order_relaxed) - at.openedAt);
    const auto closed = static_cast<std::int64_t>(all.closed.load(std::memory_order_relaxed) - at.closedAt);
    return at.listed + 2 * opened - closed + (WarmDescriptors() - at.warmAt);
  }

  void ReadLimit() {
    rlimit lim{};
    std::int64_t limit = kNoLimit;  // no limit that we can see: never near it
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
      limit = static_cast<std::int64_t>(std::min<rlim_t>(lim.rlim_cur, kNoLimit));
    }
    limit_.store(limit, std::memory_order_relaxed);
    limitReadAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    reserve_.store(std::max(kMinReserve, limit / 50), std::memory_order_relaxed);
  }

  void Recount() {
    // The totals are read first: a connection opened during the listing may
    // then be counted twice, which errs on the safe side.
    const base::ConnectionTotals& all = base::AllConnections();
    Listing fresh;
    fresh.closedAt = all.closed.load(std::memory_order_relaxed);
    fresh.openedAt = all.opened.load(std::memory_order_relaxed);
    fresh.warmAt = WarmDescriptors();
    const auto started = Clock::now();
    fresh.listed = OpenDescriptors(limit_.load(std::memory_order_relaxed));
    countedAt_ = Clock::now();
    lastListing_ = countedAt_ - started;
    std::lock_guard lock(mu_);
    listing_ = fresh;
  }

  // `none` when the listing cannot be opened: no descriptor is left for it.
  static std::int64_t OpenDescriptors(std::int64_t none) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return errno == ENOENT ? 0 : none;
    std::int64_t n = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    return n > 0 ? n - 1 : 0;  // the listing's own descriptor
  }

  std::mutex mu_;  // guards listing_ only; never held during a listing
  Listing listing_;
  std::atomic<std::int64_t> limit_{kNoLimit};
  std::atomic<std::int64_t> reserve_{kMinReserve};
  std::atomic<std::int64_t> limitReadAt_{0};  // clock ticks
  std::atomic<std::int64_t> toldAt_{0};  // when the log last told of a pause (clock ticks)
  // The keeper's own.
  Clock::time_point countedAt_{};
  Clock::duration lastListing_{};
};

// Gives freed memory back to the system once a burst of connections is over.
// The allocator keeps what a burst freed in its arenas for reuse, so without
// this a process that once held 20,000 connections stays at that size. Once
// the open connections have fallen to half of their peak since the last
// give-back (and by enough to matter) and stayed there for a second, the
// allocator is asked to release its free pages.
class MemoryGiveBack {
 public:
  void Tick(Clock::time_point now) {
    const base::ConnectionTotals& all = base::AllConnections();
    const std::uint64_t closed = all.closed.load(std::memory_order_relaxed);
    const std::uint64_t opened = all.opened.load(std::memory_order_relaxed);
    const std::uint64_t open = opened > closed ? opened - closed : 0;
    peak_ = std::max(peak_, open);
    if (peak_ - open < kWorthIt || open > peak_ / 2) {
      lowSince_ = {};
      return;
    }
    if (lowSince_ == Clock::time_point{}) lowSince_ = now;
    if (now - lowSince_ < kSettle) return;
    ::malloc_trim(0);
    peak_ = open;
    lowSince_ = {};
  }

 private:
  static constexpr std::uint64_t kWorthIt = 256;  // connections gone since the peak
  static constexpr auto kSettle = std::chrono::seconds(1);
  std::uint64_t peak_ = 0;
  Clock::time_point lowSince_{};
};

// The upkeep thread of the proxy ports: a round every 100 ms.
class Upkeep {
 public:
  Upkeep()
      : thread_([this] {
          for (;;) {
            std::this_thread::sleep_for(kRound);
            const auto now = Clock::now();
            budget_.Refresh(now);
            giveBack_.Tick(now);
            WarmUpkeep(now);
          }
        }) {
    thread_.detach();  // runs until the process ends
  }
  DescriptorBudget& Budget() { return budget_; }

 private:
  static constexpr auto kRound = std::chrono::milliseconds(100);
  DescriptorBudget budget_;
  MemoryGiveBack giveBack_;
  std::thread thread_;
};

Upkeep& TheUpkeep() {
  static base::Immortal<Upkeep> upkeep;
  return *upkeep;
}

}  // namespace

bool MayAccept() { return TheUpkeep().Budget().MayAccept(); }

bool MayHoldSpare() { return TheUpkeep().Budget().MayHoldSpare(); }

}  // namespace vireo::port
