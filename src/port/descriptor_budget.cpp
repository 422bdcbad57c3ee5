// The descriptor reserve of the proxy ports: accepting pauses while the process is near its limit.
#include "port/descriptor_budget.hpp"

#include "base/immortal.hpp"
#include "base/logger.hpp"
#include "base/traffic.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace vireo::port {
namespace {

using Clock = budget_upkeep::Clock;

// The keeper of the descriptors held ahead of need, once it has registered.
constinit std::atomic<const SpareHolder*> spareHolder{nullptr};

std::int64_t SparesHeld() {
  const SpareHolder* holder = spareHolder.load(std::memory_order_acquire);
  return holder != nullptr ? holder->descriptors() : 0;
}

std::int64_t ShedSpares() {
  const SpareHolder* holder = spareHolder.load(std::memory_order_acquire);
  return holder != nullptr ? holder->shed() : 0;
}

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
  now.warm = SparesHeld();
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
    // The first client after a pause in the arrivals reads the limit itself,
    // and tells the upkeep; any other costs one relaxed load.
    if (readOnArrival_.load(std::memory_order_relaxed) && readOnArrival_.exchange(false)) {
      ReadLimit();
      if (void (*hook)() = arrivalHook_.load(std::memory_order_acquire)) hook();
    }
    if (Fits(reserve_.load(std::memory_order_relaxed))) return Admit();
    // Node connections kept ready are given up before a client is turned away.
    if (ShedSpares() > 0 && Fits(reserve_.load(std::memory_order_relaxed))) return Admit();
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
  bool MayHoldSpare() {
    return Fits(2 * reserve_.load(std::memory_order_relaxed) + booked_.load(std::memory_order_relaxed));
  }

  void Book(std::int64_t ports) {
    booked_.fetch_add(ports, std::memory_order_relaxed);
    // The spares' descriptors are the booked ports' now: given up before the
    // binding needs them (their closes run on their workers meanwhile).
    if (ports > 0 && !MayHoldSpare()) ShedSpares();
  }
  std::int64_t Booked() const { return booked_.load(std::memory_order_relaxed); }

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
    if (!MayHoldSpare() ? age >= nearEvery : age >= kRecountEvery && Moved()) Recount();
  }

  void ReadLimitOnNextArrival() { readOnArrival_.store(true, std::memory_order_relaxed); }
  void OnLimitReadByArrival(void (*hook)()) { arrivalHook_.store(hook, std::memory_order_release); }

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
  std::atomic<std::int64_t> booked_{0};  // ports booked to lines on their way
  std::atomic<std::int64_t> toldAt_{0};  // when the log last told of a pause (clock ticks)
  std::atomic<bool> readOnArrival_{true};
  std::atomic<void (*)()> arrivalHook_{nullptr};
};

DescriptorBudget& Budget() {
  static base::Immortal<DescriptorBudget> budget;
  return *budget;
}

}  // namespace

bool MayAccept() { return Budget().MayAccept(); }

bool MayHoldSpare() { return Budget().MayHoldSpare(); }

void RegisterSpareHolder(const SpareHolder* holder) { spareHolder.store(holder, std::memory_order_release); }

std::int64_t PortsThatFit() { return Budget().PortsThatFit(); }

void BookPorts(std::int64_t ports) { Budget().Book(ports); }

std::int64_t BookedPorts() { return Budget().Booked(); }

void RecountDescriptors() { Budget().Recount(); }

namespace budget_upkeep {

std::uint64_t Arrivals() { return Budget().Arrivals(); }
void ReadLimit() { Budget().ReadLimit(); }
void Refresh(Clock::time_point now) { Budget().Refresh(now); }
void ReadLimitOnNextArrival() { Budget().ReadLimitOnNextArrival(); }
void OnLimitReadByArrival(void (*hook)()) { Budget().OnLimitReadByArrival(hook); }

}  // namespace budget_upkeep

}  // namespace vireo::port
