// CoarseTimer: the time limits of connections, on one shared timer per event loop.
#include "net/coarse_timer.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <utility>
#include <vector>

namespace vireo::net {

namespace asio = boost::asio;
using Clock = CoarseTimer::clock_type;

// The pending waits of one event loop, in lists by the grain they end in, and
// the one system timer that wakes the loop for the earliest of them. The
// timer is set again only when a wait ends before the time it is set for; a
// wait that leaves early leaves the timer as it is, and its firing then finds
// nothing due and sets it for what is left, if anything.
class TimerSweep : public asio::execution_context::service {
 public:
  using key_type = TimerSweep;
  static inline asio::execution_context::id id;

  explicit TimerSweep(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  static TimerSweep& Of(const asio::any_io_executor& ex) {
    return asio::use_service<TimerSweep>(asio::query(ex, asio::execution::context));
  }

  void Add(CoarseTimer& t, const asio::any_io_executor& ex) {
    t.grain_ = GrainOf(t.at_);
    CoarseTimer*& head = grains_[t.grain_];
    t.prev_ = nullptr;
    t.next_ = head;
    if (head != nullptr) head->prev_ = &t;
    head = &t;
    if (!tick_) tick_.emplace(ex);
    if (!armed_ || t.grain_ < armedFor_) Arm(t.grain_);
  }

  void Remove(CoarseTimer& t) {
    if (t.grain_ < 0) return;
    auto it = grains_.find(t.grain_);
    t.grain_ = -1;
    if (it == grains_.end()) return;
    if (t.prev_ != nullptr) t.prev_->next_ = t.next_;
    if (t.next_ != nullptr) t.next_->prev_ = t.prev_;
    if (it->second == &t) it->second = t.next_;
    if (it->second == nullptr) grains_.erase(it);
    t.prev_ = t.next_ = nullptr;
  }

  void shutdown() override {
    // The loop is going away with its handlers; nothing more is called. The
    // system timer goes now, while the service it belongs to still exists
    // (services are destroyed in the reverse order of their making, and that
    // one was made after this).
    grains_.clear();
    tick_.reset();
    armed_ = false;
  }

 private:
  static std::int64_t GrainOf(Clock::time_point at) {
    const auto grain = std::chrono::duration_cast<Clock::duration>(kTimerGrain).count();
    // The end of the grain the time falls in: a wait never ends early.
    const auto ticks = at.time_since_epoch().count();
    return ticks / grain + (ticks % grain != 0 ? 1 : 0);
  }
  static Clock::time_point TimeOf(std::int64_t grain) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(kTimerGrain) * grain);
  }

  void Arm(std::int64_t grain) {
    armed_ = true;
    armedFor_ = grain;
    tick_->expires_at(TimeOf(grain));
    tick_->async_wait([this, grain](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;  // set again, or shut down
      if (armedFor_ == grain) armed_ = false;
      Fire();
    });
  }

  // Ends every wait whose grain has come, then sets the timer for the next.
  void Fire() {
    // The grains whose end has come (GrainOf rounds up; this rounds down).
    const std::int64_t now =
        Clock::now().time_since_epoch().count() / std::chrono::duration_cast<Clock::duration>(kTimerGrain).count();
    std::vector<CoarseTimer*> due;
    while (!grains_.empty() && grains_.begin()->first <= now) {
      for (CoarseTimer* t = grains_.begin()->second; t != nullptr; t = t->next_) due.push_back(t);
      grains_.erase(grains_.begin());
    }
    for (CoarseTimer* t : due) {
      t->prev_ = t->next_ = nullptr;
      t->grain_ = -1;
    }
    // Each is finished through its executor, so none runs while this walks.
    for (CoarseTimer* t : due) {
      t->waiting_ = false;
      t->Finish({});
    }
    if (!grains_.empty() && (!armed_ || grains_.begin()->first < armedFor_)) Arm(grains_.begin()->first);
  }

  std::map<std::int64_t, CoarseTimer*> grains_;
  std::optional<asio::steady_timer> tick_;
  bool armed_ = false;
  std::int64_t armedFor_ = 0;
};

CoarseTimer::CoarseTimer(const asio::any_io_executor& ex) : ex_(ex), sweep_(TimerSweep::Of(ex)) {}

CoarseTimer::CoarseTimer(const asio::any_io_executor& ex, time_point at) : CoarseTimer(ex) { at_ = at; }

CoarseTimer::CoarseTimer(const asio::any_io_executor& ex, duration after) : CoarseTimer(ex) {
  at_ = clock_type::now() + after;
}

CoarseTimer::~CoarseTimer() { cancel(); }

std::size_t CoarseTimer::expires_at(time_point at) {
  const std::size_t ended = cancel();
  at_ = at;
  return ended;
}

std::size_t CoarseTimer::cancel() {
  if (!waiting_) return 0;
  waiting_ = false;
  sweep_.Remove(*this);
  Finish(asio::error::operation_aborted);
  return 1;
}

void CoarseTimer::Start(asio::any_completion_handler<void(boost::system::error_code)> handler) {
  cancel();  // one wait at a time
  handler_.emplace(std::move(handler));
  if (at_ <= clock_type::now()) return Finish({});
  waiting_ = true;
  // A wait for ever needs no timer: it ends only when it is cancelled.
  if (at_ != time_point::max()) sweep_.Add(*this, ex_);
}

void CoarseTimer::Finish(const boost::system::error_code& ec) {
  if (!handler_) return;
  auto handler = std::move(*handler_);
  handler_.reset();
  // Through the timer's own executor: the handler's is the same loop.
  asio::post(ex_, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

}  // namespace vireo::net
