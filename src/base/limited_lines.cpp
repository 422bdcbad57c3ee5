// Log lines of events that can come in floods: the sweeper and the plain tally.
#include "base/limited_lines.hpp"

#include "base/immortal.hpp"

#include <condition_variable>
#include <set>
#include <thread>

namespace vireo::base {
namespace {

constexpr auto kSweepEvery = std::chrono::seconds(1);

// One thread for every table, started at the first table's first event. It
// holds its lock while it sweeps, so a table that goes away (StopSweeping) is
// never visited after; a table asks for sweeps outside its own lock, so the two
// locks are always taken in the same order.
class Sweeper {
 public:
  void Add(SweptLines& table) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    if (tables_.insert(&table).second) wake_.notify_one();
  }
  void Remove(SweptLines& table) {
    std::lock_guard lock(mu_);
    tables_.erase(&table);
  }
  void TellLeftOut() {
    std::lock_guard lock(mu_);
    for (SweptLines* table : tables_) table->TellLeftOut(LimitClock::now());
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return !tables_.empty(); });
      // A whole interval after a table asked: the keys it holds were told
      // at most that long ago.
      lock.unlock();
      std::this_thread::sleep_for(kSweepEvery);
      lock.lock();
      const LimitClock::time_point now = LimitClock::now();
      for (auto at = tables_.begin(); at != tables_.end();) {
        at = (*at)->Sweep(now) ? std::next(at) : tables_.erase(at);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::set<SweptLines*> tables_;
  std::thread thread_;  // never joined: it runs while the process does
};

Sweeper& TheSweeper() {
  static Immortal<Sweeper> sweeper;
  return *sweeper;
}

}  // namespace

void SweepSoon(SweptLines& table) { TheSweeper().Add(table); }

void StopSweeping(SweptLines& table) { TheSweeper().Remove(table); }

void TellLeftOutNow() { TheSweeper().TellLeftOut(); }

std::string LastText::Line(std::uint64_t events) const {
  if (events <= 1) return text;
  return text + " (" + std::to_string(events) + " " + what + " since the last line)";
}

}  // namespace vireo::base
