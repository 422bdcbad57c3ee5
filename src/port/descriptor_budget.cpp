// The descriptor reserve of the proxy ports: accepting pauses while the process is near its limit.
#include "port/descriptor_budget.hpp"

#include "base/immortal.hpp"
#include "base/logger.hpp"
#include "base/memory.hpp"
#include "base/traffic.hpp"
#include "port/warm_connections.hpp"
#include "port/workers.hpp"

#include <boost/asio/post.hpp>

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace vireo::port {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// What the estimate of open descriptors starts from: a listing of
// /proc/self/fd and the counters read with it.
struct Listing {
  std::int64_t listed = 0;       // descriptors in /proc/self/fd
  std::int64_t admitted = 0;     // connections let in, opened and closed then
  std::int64_t opened = 0;
  std::int64_t closed = 0;
  std::int64_t warm = 0;         // descriptors of ready node connections then
  std::int64_t http = 0;         // sockets of the HTTP client then

  bool operator==(const Listing&) const = default;
};

// The counters an estimate adds to a listing, read now.
Listing CountersNow(std::int64_t admitted) {
  const base::ConnectionTotals& all = base::AllConnections();
  Listing now;
  now.admitted = admitted;
  now.opened = static_cast<std::int64_t>(all.opened.load(std::memory_order_relaxed));
  now.closed = static_cast<std::int64_t>(all.closed.load(std::memory_order_relaxed));
  now.warm = WarmDescriptors();
  now.http = base::HttpClientSockets().load(std::memory_order_relaxed);
  return now;
}

// The last listing, written by one thread at a time and read by every
// accept without a lock (a sequence count tells a reader to read again when a
// listing was stored meanwhile).
class SharedListing {
 public:
  Listing Load() const {
    for (;;) {
      const std::uint64_t before = seq_.load(std::memory_order_acquire);
      if (before & 1) continue;
      Listing l;
      l.listed = listed_.load(std::memory_order_relaxed);
      l.admitted = admitted_.load(std::memory_order_relaxed);
      l.opened = opened_.load(std::memory_order_relaxed);
      l.closed = closed_.load(std::memory_order_relaxed);
      l.warm = warm_.load(std::memory_order_relaxed);
      l.http = http_.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) == before) return l;
    }
  }
  // Callers hold the listing lock.
  void Store(const Listing& l) {
    const std::uint64_t seq = seq_.load(std::memory_order_relaxed);
    seq_.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    listed_.store(l.listed, std::memory_order_relaxed);
    admitted_.store(l.admitted, std::memory_order_relaxed);
    opened_.store(l.opened, std::memory_order_relaxed);
    closed_.store(l.closed, std::memory_order_relaxed);
    warm_.store(l.warm, std::memory_order_relaxed);
    http_.store(l.http, std::memory_order_relaxed);
    seq_.store(seq + 2, std::memory_order_release);
  }

 private:
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<std::int64_t> listed_{0}, admitted_{0}, opened_{0}, closed_{0}, warm_{0}, http_{0};
};

// The proxy ports leave a reserve of descriptors to the rest of the process
// (the control API, service calls, the log): they stop accepting while the
// process is within the reserve of its descriptor limit.
//
// An accept asks only counters, and makes no system call: the descriptors
// listed in /proc/self/fd at the last listing, plus two for each client
// connection let in since (its own, and an upstream later), less one for each
// closed since (it held at least its own), and the change since in the node
// connections kept ready and in the sockets of the process's HTTP client
// (first-use requests among them: a bind of many lines starts as many at
// once). The estimate never falls below the truth for long: a listing sets it
// right. Listing costs time in proportion to the open descriptors (about
// 18 ms at 19,000), so the upkeep thread does it, every 2 s while the counts
// change, and more often only while the estimate nears the limit. The limit
// itself may be lowered from outside at any time: while clients come, the
// upkeep reads it again once 32 have come since the last reading (at most
// every 20 ms, so a flood meets a fresh one), or 250 ms after it when fewer
// came; the first client after a pause of 100 ms reads it itself.
class DescriptorBudget {
 public:
  DescriptorBudget() {
    ReadLimit();
    Recount();
  }

  bool MayAccept() {
    if (Fits(reserve_.load(std::memory_order_relaxed))) return Admit();
    // Node connections kept ready are given up before a client is turned away.
    if (DropAllWarm() > 0 && Fits(reserve_.load(std::memory_order_relaxed))) return Admit();
    refused_.fetch_add(1, std::memory_order_relaxed);
    // Told once a minute at most: a flood keeps the ports at the edge.
    const std::int64_t now = Clock::now().time_since_epoch().count();
    std::int64_t told = toldAt_.load(std::memory_order_relaxed);
    if ((told == 0 || now - told >= kTellEvery.count()) &&
        toldAt_.compare_exchange_strong(told, now, std::memory_order_relaxed)) {
      base::Logger().Info("Proxy Error", "descriptors near the limit: ports stop accepting for now");
    }
    return false;
  }

  // Room for a node connection kept ahead of need: twice the reserve stays free.
  bool MayHoldSpare() { return Fits(2 * reserve_.load(std::memory_order_relaxed)); }

  // Whether the estimate comes within twice the reserve of the limit.
  bool Near() { return !MayHoldSpare(); }

  // The connections the ports let in or turned away so far: the upkeep tells
  // from them whether clients are coming.
  std::uint64_t Arrivals() const {
    return admitted_.load(std::memory_order_relaxed) + refused_.load(std::memory_order_relaxed);
  }

  // One round of the upkeep: a listing when one is due.
  void Refresh(Clock::time_point now) {
    Clock::time_point countedAt;
    Clock::duration lastListing;
    {
      std::lock_guard lock(mu_);
      countedAt = countedAt_;
      lastListing = lastListing_;
    }
    const auto age = now - countedAt;
    // Near the limit the listing is repeated, but never so often that it
    // takes more than a tenth of the upkeep's time; else every 2 s, and only
    // when the counts have moved since (what they do not count comes with a
    // listing of its own: the binds ask for one).
    const auto nearEvery = std::max<Clock::duration>(kRecountNearLimit, 10 * lastListing);
    if (Near() ? age >= nearEvery : age >= kRecountEvery && Moved()) Recount();
  }

  void ReadLimit() {
    rlimit lim{};
    std::int64_t limit = kNoLimit;  // no limit that we can see: never near it
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
      limit = static_cast<std::int64_t>(std::min<rlim_t>(lim.rlim_cur, kNoLimit));
    }
    limit_.store(limit, std::memory_order_relaxed);
    reserve_.store(std::max(kMinReserve, limit / 50), std::memory_order_relaxed);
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
    // The counters are read first: a connection opened during the listing
    // may then be counted twice, which errs on the safe side.
    Listing fresh = CountersNow(admitted_.load(std::memory_order_relaxed));
    const auto started = Clock::now();
    fresh.listed = OpenDescriptors(limit_.load(std::memory_order_relaxed));
    const auto ended = Clock::now();
    listing_.Store(fresh);
    std::lock_guard lock(mu_);
    countedAt_ = ended;
    lastListing_ = ended - started;
    return fresh.listed;
  }

 private:
  static constexpr auto kRecountEvery = std::chrono::seconds(2);
  static constexpr auto kRecountNearLimit = std::chrono::milliseconds(50);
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

  bool Fits(std::int64_t keepFree) {
    return Estimate() + keepFree < limit_.load(std::memory_order_relaxed);
  }

  std::int64_t Estimate() {
    const Listing at = listing_.Load();
    const Listing now = CountersNow(admitted_.load(std::memory_order_relaxed));
    // Every connection opened was let in first, but a test may open
    // connections of its own.
    const std::int64_t opened = std::max(now.opened - at.opened, now.admitted - at.admitted);
    return at.listed + 2 * opened - (now.closed - at.closed) + (now.warm - at.warm) + (now.http - at.http);
  }

  // Whether any count the estimate adds has changed since the last listing.
  bool Moved() {
    Listing now = CountersNow(admitted_.load(std::memory_order_relaxed));
    Listing at = listing_.Load();
    now.listed = at.listed;
    return !(now == at);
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
  SharedListing listing_;
  std::mutex mu_;  // guards the two below; never held during a listing
  Clock::time_point countedAt_{};
  Clock::duration lastListing_{};
  std::atomic<std::int64_t> admitted_{0};  // connections MayAccept let in
  std::atomic<std::int64_t> refused_{0};   // and those it turned away
  std::atomic<std::int64_t> limit_{kNoLimit};
  std::atomic<std::int64_t> reserve_{kMinReserve};
  std::atomic<std::int64_t> toldAt_{0};  // when the log last told of a pause (clock ticks)
};

// Gives freed memory back to the system once a burst of connections is over.
// The allocator keeps what a burst freed in its arenas for reuse, so without
// this a process that once held 20,000 connections stays at that size. Once
// the open connections have fallen to half of their peak since the last
// give-back (and by enough to matter) and stayed there for a second, each
// worker hands the blocks its thread keeps for reuse back to the arenas, and
// the last of them has the allocator release the free pages.
class MemoryGiveBack {
 public:
  void Tick(Clock::time_point now, std::uint64_t open) {
    peak_ = std::max(peak_, open);
    if (peak_ - open < kWorthIt || open > peak_ / 2) {
      lowSince_ = {};
      return;
    }
    if (lowSince_ == Clock::time_point{}) lowSince_ = now;
    if (now - lowSince_ < kSettle) return;
    GiveBack();
    peak_ = open;
    lowSince_ = {};
  }

  // Whether a give-back waits for its second of calm.
  bool Pending() const { return lowSince_ != Clock::time_point{}; }

 private:
  static void GiveBack() {
    base::FlushThreadCache();
    ProxyWorkers& workers = ProxyWorkers::Get();
    auto left = std::make_shared<std::atomic<std::size_t>>(workers.Size());
    for (std::size_t i = 0; i < workers.Size(); ++i) {
      asio::post(workers.At(i), [left] {
        base::FlushThreadCache();
        if (left->fetch_sub(1, std::memory_order_acq_rel) == 1) base::GiveBackFreeMemory();
      });
    }
  }

  static constexpr std::uint64_t kWorthIt = 256;  // connections gone since the peak
  static constexpr auto kSettle = std::chrono::seconds(1);
  std::uint64_t peak_ = 0;
  Clock::time_point lowSince_{};
};

// The upkeep thread of the proxy ports. Its work follows the activity, not
// the number of ports: rounds come every 20 ms while clients arrive (so that
// the limit stays fresh without a system call on the accept path, and near
// the limit the listing is repeated), every 250 ms while anything else
// is to be kept (ready node connections, connections opening or closing, a
// give-back waiting for its second of calm), every second while connections
// are open but idle (to see them close), and not at all while nothing is
// open: the next client wakes it.
class Upkeep {
 public:
  Upkeep()
      : thread_([this] {
          for (;;) Sleep(Round(Clock::now()));
        }) {
    thread_.detach();  // runs until the process ends
  }
  DescriptorBudget& Budget() { return budget_; }

  // On the accept path. The first client after a gap in the arrivals reads
  // the limit itself, and wakes the upkeep if it dozes; any other costs one
  // relaxed load.
  void Arriving() {
    if (!readOnArrival_.load(std::memory_order_relaxed) || !readOnArrival_.exchange(false)) return;
    budget_.ReadLimit();
    if (!dozing_.exchange(false)) return;
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    wake_.notify_one();
  }

 private:
  static constexpr auto kFastRound = std::chrono::milliseconds(20);
  static constexpr auto kRound = std::chrono::milliseconds(250);
  static constexpr auto kIdleRound = std::chrono::seconds(1);
  static constexpr auto kForever = Clock::duration::max();
  // Clients count as arriving for this long after the last one.
  static constexpr auto kArrivalsLast = std::chrono::seconds(1);
  // A pause in the arrivals this long makes the next client read the limit.
  static constexpr auto kArrivalGap = std::chrono::milliseconds(100);
  // Ready node connections are looked after this often.
  static constexpr auto kWarmRound = std::chrono::milliseconds(250);
  // Clients let in or turned away between two readings of the limit, at most.
  static constexpr std::uint64_t kArrivalsPerLimitRead = 32;

  // One round; how long to sleep before the next.
  Clock::duration Round(Clock::time_point now) {
    const std::uint64_t arrivals = budget_.Arrivals();
    if (arrivals != limitReadAtArrivals_ &&
        (arrivals - limitReadAtArrivals_ >= kArrivalsPerLimitRead || now - limitReadAt_ >= kRound)) {
      budget_.ReadLimit();
      limitReadAt_ = now;
      limitReadAtArrivals_ = arrivals;
    }
    budget_.Refresh(now);
    const base::ConnectionTotals& all = base::AllConnections();
    const std::uint64_t closed = all.closed.load(std::memory_order_relaxed);
    const std::uint64_t opened = all.opened.load(std::memory_order_relaxed);
    const std::uint64_t open = opened > closed ? opened - closed : 0;
    giveBack_.Tick(now, open);
    if (now - warmAt_ >= kWarmRound) {
      warmActive_ = WarmUpkeep(now);
      warmAt_ = now;
    }

    if (arrivals != arrivals_) lastArrival_ = now;
    // After a gap the next client may come with a limit lowered meanwhile.
    if (now - lastArrival_ >= kArrivalGap) readOnArrival_.store(true, std::memory_order_relaxed);
    const bool moved = arrivals != arrivals_ || opened != opened_ || closed != closed_;
    arrivals_ = arrivals;
    opened_ = opened;
    closed_ = closed;

    if (now - lastArrival_ < kArrivalsLast || budget_.Near()) return kFastRound;
    if (warmActive_ || moved || giveBack_.Pending()) return kRound;
    if (open > 0) return kIdleRound;
    return kForever;
  }

  void Sleep(Clock::duration wait) {
    // A short round needs no waking.
    if (wait > kFastRound) {
      readOnArrival_.store(true, std::memory_order_relaxed);
      dozing_.store(true, std::memory_order_relaxed);
    }
    std::unique_lock lock(mu_);
    if (wait == kForever) {
      wake_.wait(lock, [this] { return woken_; });
    } else {
      wake_.wait_for(lock, wait, [this] { return woken_; });
    }
    woken_ = false;
    lock.unlock();
    dozing_.store(false, std::memory_order_relaxed);
  }

  DescriptorBudget budget_;
  MemoryGiveBack giveBack_;
  std::atomic<bool> readOnArrival_{true};
  std::atomic<bool> dozing_{false};
  std::mutex mu_;
  std::condition_variable wake_;
  bool woken_ = false;  // guarded by mu_
  // The upkeep thread's own.
  Clock::time_point warmAt_{};
  bool warmActive_ = false;
  Clock::time_point lastArrival_{};
  std::uint64_t arrivals_ = 0;
  Clock::time_point limitReadAt_{};
  std::uint64_t limitReadAtArrivals_ = 0;
  std::uint64_t opened_ = 0;
  std::uint64_t closed_ = 0;
  std::thread thread_;
};

Upkeep& TheUpkeep() {
  static base::Immortal<Upkeep> upkeep;
  return *upkeep;
}

}  // namespace

bool MayAccept() {
  Upkeep& upkeep = TheUpkeep();
  upkeep.Arriving();
  return upkeep.Budget().MayAccept();
}

bool MayHoldSpare() { return TheUpkeep().Budget().MayHoldSpare(); }

std::int64_t PortsThatFit() { return TheUpkeep().Budget().PortsThatFit(); }

void RecountDescriptors() { TheUpkeep().Budget().Recount(); }

}  // namespace vireo::port
