// The upkeep thread of the proxy ports: the descriptor count and limit, the ready node connections, memory after a burst.
#include "port/upkeep.hpp"

#include "base/immortal.hpp"
#include "base/memory.hpp"
#include "base/traffic.hpp"
#include "port/descriptor_budget.hpp"
#include "port/warm_connections.hpp"
#include "port/workers.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

namespace vireo::port {
namespace {

namespace asio = boost::asio;
using Clock = budget_upkeep::Clock;
using std::chrono::milliseconds;

// How long the upkeep may sleep: its work follows the activity, not the
// number of ports.
constexpr auto kFastRound = milliseconds(20);              // while clients arrive, or near the limit
constexpr auto kRound = milliseconds(250);                 // while anything else is to be kept
constexpr auto kIdleRound = std::chrono::seconds(1);       // while connections are open but idle
constexpr auto kForever = Clock::duration::max();          // nothing open: the next client wakes it

// What every tick of a round is handed: the clock, and the connection counts
// read once at the start of the round.
struct RoundStart {
  Clock::time_point now;
  std::uint64_t arrivals = 0;  // let in or turned away by the ports so far
  std::uint64_t opened = 0;
  std::uint64_t closed = 0;
  std::uint64_t open = 0;

  static RoundStart Read(Clock::time_point now) {
    const base::ConnectionTotals& all = base::AllConnections();
    RoundStart r{now, budget_upkeep::Arrivals(), all.opened.load(std::memory_order_relaxed),
                 all.closed.load(std::memory_order_relaxed)};
    r.open = r.opened > r.closed ? r.opened - r.closed : 0;
    return r;
  }
};

// Each tick below does its part of a round in Run; once every tick has run,
// Wait says how long the upkeep may sleep before the tick wants the next
// round. The ticks run in the order the Upkeep lists them.

// The descriptor limit, which may be lowered from outside at any time: read
// again while clients come, once 32 have come since the last reading (at most
// every 20 ms, so a flood meets a fresh one), or 250 ms after it when fewer
// came. After a pause of 100 ms the next client reads it itself. Rounds come
// every 20 ms while clients arrive, and until a second after the last.
class LimitTick {
 public:
  void Run(const RoundStart& r) {
    if (r.arrivals != readAtArrivals_ &&
        (r.arrivals - readAtArrivals_ >= kArrivalsPerRead || r.now - readAt_ >= kRound)) {
      budget_upkeep::ReadLimit();
      readAt_ = r.now;
      readAtArrivals_ = r.arrivals;
    }
    if (r.arrivals != arrivals_) lastArrival_ = r.now;
    arrivals_ = r.arrivals;
    if (r.now - lastArrival_ >= kArrivalGap) budget_upkeep::ReadLimitOnNextArrival();
  }
  Clock::duration Wait(const RoundStart& r) const {
    return r.now - lastArrival_ < kArrivalsLast ? Clock::duration(kFastRound) : kForever;
  }

 private:
  static constexpr std::uint64_t kArrivalsPerRead = 32;
  static constexpr auto kArrivalGap = milliseconds(100);
  static constexpr auto kArrivalsLast = std::chrono::seconds(1);
  Clock::time_point readAt_{};
  std::uint64_t readAtArrivals_ = 0;
  Clock::time_point lastArrival_{};
  std::uint64_t arrivals_ = 0;
};

// The listing of the open descriptors that the accept path counts from: due
// every 2 s while the counts move, and repeated near the limit (the budget
// says when). Near the limit, rounds come every 20 ms.
struct ListingTick {
  void Run(const RoundStart& r) { budget_upkeep::Refresh(r.now); }
  Clock::duration Wait(const RoundStart&) const { return MayHoldSpare() ? kForever : Clock::duration(kFastRound); }
};

// Gives freed memory back to the system once a burst of connections is over.
// The allocator keeps what a burst freed in its arenas for reuse, so without
// this a process that once held 20,000 connections stays at that size. Once
// the open connections have fallen to half of their peak since the last
// give-back (and by enough to matter) and stayed there for a second, each
// worker hands the blocks its thread keeps for reuse back to the arenas, and
// the last of them has the allocator release the free pages. Rounds come
// every 250 ms while a give-back waits for its second of calm.
class GiveBackTick {
 public:
  explicit GiveBackTick(ProxyWorkers& workers) : workers_(&workers) {}
  void Run(const RoundStart& r) {
    peak_ = std::max(peak_, r.open);
    if (peak_ - r.open < kWorthIt || r.open > peak_ / 2) {
      lowSince_ = {};
      return;
    }
    if (lowSince_ == Clock::time_point{}) lowSince_ = r.now;
    if (r.now - lowSince_ < kSettle) return;
    GiveBack();
    peak_ = r.open;
    lowSince_ = {};
  }
  Clock::duration Wait(const RoundStart&) const {
    return lowSince_ != Clock::time_point{} ? Clock::duration(kRound) : kForever;
  }

 private:
  void GiveBack() {
    base::FlushThreadCache();
    ProxyWorkers& workers = *workers_;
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
  ProxyWorkers* workers_;
  std::uint64_t peak_ = 0;
  Clock::time_point lowSince_{};
};

// The ready node connections (WarmUpkeep): looked after every 250 ms, and
// rounds come that often while any port is looked after.
class WarmTick {
 public:
  void Run(const RoundStart& r) {
    if (r.now - at_ < kEvery) return;
    active_ = WarmUpkeep(r.now);
    at_ = r.now;
  }
  Clock::duration Wait(const RoundStart&) const { return active_ ? Clock::duration(kRound) : kForever; }

 private:
  static constexpr auto kEvery = milliseconds(250);
  Clock::time_point at_{};
  bool active_ = false;
};

// The connections themselves: rounds come every 250 ms while they open or
// close, every second while some are open but idle (to see them close), and
// not at all while none is open.
class ConnectionsTick {
 public:
  void Run(const RoundStart& r) {
    moved_ = r.arrivals != last_.arrivals || r.opened != last_.opened || r.closed != last_.closed;
    last_ = r;
  }
  Clock::duration Wait(const RoundStart& r) const {
    if (moved_) return kRound;
    return r.open > 0 ? Clock::duration(kIdleRound) : kForever;
  }

 private:
  RoundStart last_{};
  bool moved_ = false;
};

// The upkeep thread: rounds of the ticks, and the sleep between them, which
// the first client after a pause cuts short.
class Upkeep {
 public:
  explicit Upkeep(ProxyWorkers& workers)
      : ticks_({}, {}, GiveBackTick(workers), {}, {}),
        thread_([this] {
          for (;;) Sleep(Round(Clock::now()));
        }) {
    budget_upkeep::OnLimitReadByArrival(&Upkeep::Wake);
    thread_.detach();  // runs until the process ends
  }

 private:
  // One round; how long to sleep before the next: the shortest wait a tick asks.
  Clock::duration Round(Clock::time_point now) {
    const RoundStart r = RoundStart::Read(now);
    return std::apply(
        [&r](auto&... tick) {
          (tick.Run(r), ...);
          return std::min({tick.Wait(r)...});
        },
        ticks_);
  }

  void Sleep(Clock::duration wait) {
    // A short round needs no waking.
    if (wait > kFastRound) {
      budget_upkeep::ReadLimitOnNextArrival();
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

  // From the client that read the limit after a pause: wakes a dozing upkeep.
  static void Wake();
  void WakeIfDozing() {
    if (!dozing_.exchange(false)) return;
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    wake_.notify_one();
  }

  std::tuple<LimitTick, ListingTick, GiveBackTick, WarmTick, ConnectionsTick> ticks_;  // the upkeep thread's own
  std::atomic<bool> dozing_{false};
  std::mutex mu_;
  std::condition_variable wake_;
  bool woken_ = false;  // guarded by mu_
  std::thread thread_;
};

// Made by the first call, with its workers.
Upkeep& TheUpkeep(ProxyWorkers* workers = nullptr) {
  static base::Immortal<Upkeep> upkeep(*workers);
  return *upkeep;
}

void Upkeep::Wake() { TheUpkeep().WakeIfDozing(); }

}  // namespace

void StartUpkeep(ProxyWorkers& workers) { TheUpkeep(&workers); }

}  // namespace vireo::port
