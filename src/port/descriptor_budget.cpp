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
// the last listing, plus two for each client connection let in since (its
// own, and an upstream later), less one for each closed since (it held at
// least its own), and the change since in the node connections kept ready and
// in the sockets of the process's HTTP client (first-use requests among them:
// a bind of many lines starts as many at once). The estimate never falls below
// the truth for long: a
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
    if (Estimate() + reserve_.load(std::memory_order_relaxed) < limit_.load(std::memory_order_relaxed)) {
      return Admit();
    }
    // Node connections kept ready are given up before a client is turned away.
    if (DropAllWarm() > 0 &&
        Estimate() + reserve_.load(std::memory_order_relaxed) < limit_.load(std::memory_order_relaxed)) {
      return Admit();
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
    Clock::time_point countedAt;
    Clock::duration lastListing;
    {
      std::lock_guard lock(mu_);
      countedAt = countedAt_;
      lastListing = lastListing_;
    }
    const auto age = now - countedAt;
    const bool near = Estimate() + 2 * reserve_.load(std::memory_order_relaxed) >= limit_.load(std::memory_order_relaxed);
    // Near the limit the listing is repeated, but never so often that it
    // takes more than a tenth of this thread's time.
    const auto nearEvery = std::max<Clock::duration>(kRecountNearLimit, 10 * lastListing);
    if (age >= kRecountEvery || (near && age >= nearEvery)) Recount();
  }

  // The ports that fit now: the limit and the open descriptors both read afresh.
  std::int64_t PortsThatFit() {
    ReadLimit();
    const std::int64_t listed = Recount();
    return std::max<std::int64_t>(
        0, limit_.load(std::memory_order_relaxed) - reserve_.load(std::memory_order_relaxed) - listed);
  }

  // Lists the open descriptors; how many there are. Any thread may call it;
  // one listing runs at a time.
  std::int64_t Recount() {
    std::lock_guard listing(listingMu_);
    // The totals are read first: a connection opened during the listing may
    // then be counted twice, which errs on the safe side.
    const base::ConnectionTotals& all = base::AllConnections();
    Listing fresh;
    fresh.closedAt = all.closed.load(std::memory_order_relaxed);
    fresh.openedAt = all.opened.load(std::memory_order_relaxed);
    fresh.admittedAt = admitted_.load(std::memory_order_relaxed);
    fresh.warmAt = WarmDescriptors();
    fresh.httpAt = base::HttpClientSockets().load(std::memory_order_relaxed);
    const auto started = Clock::now();
    fresh.listed = OpenDescriptors(limit_.load(std::memory_order_relaxed));
    const auto ended = Clock::now();
    std::lock_guard lock(mu_);
    listing_ = fresh;
    countedAt_ = ended;
    lastListing_ = ended - started;
    return fresh.listed;
  }

 private:
  static constexpr auto kRecountEvery = std::chrono::seconds(2);
  static constexpr auto kRecountNearLimit = std::chrono::milliseconds(50);
  static constexpr auto kLimitFreshFor = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(20));
  static constexpr auto kTellEvery = std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1));
  static constexpr std::int64_t kMinReserve = 64;
  static constexpr std::int64_t kNoLimit = INT64_MAX / 4;

  // A connection let in is counted at once: it is counted as opened only
  // once its worker takes it over, and a flood on many ports has many on
  // their way to a worker at a time.
  bool Admit() {
    admitted_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  struct Listing {
    std::int64_t listed = 0;        // descriptors in /proc/self/fd
    std::uint64_t admittedAt = 0;   // connections let in, opened and closed when it was taken
    std::uint64_t openedAt = 0;
    std::uint64_t closedAt = 0;
    std::int64_t warmAt = 0;        // descriptors of warm node connections then
    std::int64_t httpAt = 0;        // sockets of the HTTP client then
  };

  std::int64_t Estimate() {
    Listing at;
    {
      std::lock_guard lock(mu_);
      at = listing_;
    }
    const base::ConnectionTotals& all = base::AllConnections();
    // Every connection opened was let in first, but a test may open
    // connections of its own.
    const auto opened = std::max(static_cast<std::int64_t>(all.opened.load(std::memory_order_relaxed) - at.openedAt),
                                 static_cast<std::int64_t>(admitted_.load(std::memory_order_relaxed) - at.admittedAt));
    const auto closed = static_cast<std::int64_t>(all.closed.load(std::memory_order_relaxed) - at.closedAt);
    return at.listed + 2 * opened - closed + (WarmDescriptors() - at.warmAt) +
           (base::HttpClientSockets().load(std::memory_order_relaxed) - at.httpAt);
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

  std::mutex listingMu_;  // held for a whole listing
  std::mutex mu_;         // guards the three below; never held during a listing
  Listing listing_;
  Clock::time_point countedAt_{};
  Clock::duration lastListing_{};
  std::atomic<std::uint64_t> admitted_{0};  // connections MayAccept let in
  std::atomic<std::int64_t> limit_{kNoLimit};
  std::atomic<std::int64_t> reserve_{kMinReserve};
  std::atomic<std::int64_t> limitReadAt_{0};  // clock ticks
  std::atomic<std::int64_t> toldAt_{0};  // when the log last told of a pause (clock ticks)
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

std::int64_t PortsThatFit() { return TheUpkeep().Budget().PortsThatFit(); }

void RecountDescriptors() { TheUpkeep().Budget().Recount(); }

}  // namespace vireo::port
