// CoarseTimer: the time limits of connections, on one shared timer per event loop.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

namespace vireo::net {

class TimerSweep;

// Waits end this long after their time at most: the limits of connections are
// seconds, and a coarser grain lets them share the system's timer.
inline constexpr std::chrono::milliseconds kTimerGrain{50};

// A timer for time limits, with the interface of Asio's steady_timer that the
// limits use (expires_at, expires_after, async_wait, cancel), one wait at a
// time. Every CoarseTimer of an event loop shares one system timer, set for
// the earliest grain that a wait ends in: starting or moving a wait to a
// later time than the one the system timer is set for costs no system call,
// and the system timer only runs while some wait is pending. A wait ends
// within kTimerGrain after its time, with success; cancelled, moved or
// destroyed first, with operation_aborted. Per-operation cancellation (as in
// `work || timer.async_wait(...)`) is supported.
//
// Not thread-safe: use a timer only on the thread that runs its executor.
class CoarseTimer {
 public:
  using clock_type = std::chrono::steady_clock;
  using time_point = clock_type::time_point;
  using duration = clock_type::duration;

  explicit CoarseTimer(const boost::asio::any_io_executor& ex);
  CoarseTimer(const boost::asio::any_io_executor& ex, time_point at);
  CoarseTimer(const boost::asio::any_io_executor& ex, duration after);
  CoarseTimer(const CoarseTimer&) = delete;
  CoarseTimer& operator=(const CoarseTimer&) = delete;
  ~CoarseTimer();

  // Sets the time; a pending wait ends as aborted. Returns how many ended.
  std::size_t expires_at(time_point at);
  std::size_t expires_after(duration after) { return expires_at(clock_type::now() + after); }
  time_point expiry() const { return at_; }
  // Ends a pending wait as aborted; how many ended.
  std::size_t cancel();

  // handler(error_code) once the time has come (or at once when it has).
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          Start(boost::asio::any_completion_handler<void(boost::system::error_code)>(std::move(handler)));
          if (slot.is_connected() && waiting_) {
            // The slot's owner (say, the group the wait races in) emits at
            // most while the timer lives; after the wait has ended, cancel()
            // finds nothing to end.
            slot.assign([this](boost::asio::cancellation_type) { cancel(); });
          }
        },
        token);
  }

  boost::asio::any_io_executor get_executor() const { return ex_; }

 private:
  friend class TimerSweep;

  void Start(boost::asio::any_completion_handler<void(boost::system::error_code)> handler);
  // Hands the pending handler its outcome, through the executor.
  void Finish(const boost::system::error_code& ec);

  boost::asio::any_io_executor ex_;
  TimerSweep& sweep_;
  time_point at_{};
  // Held in an optional and only ever constructed in place or moved out by
  // construction: the handler's move assignment recurses in Boost 1.81.
  std::optional<boost::asio::any_completion_handler<void(boost::system::error_code)>> handler_;
  bool waiting_ = false;
  // The sweep's list of the grain this wait ends in; -1 while in none.
  std::int64_t grain_ = -1;
  CoarseTimer* prev_ = nullptr;
  CoarseTimer* next_ = nullptr;
};

}  // namespace vireo::net
