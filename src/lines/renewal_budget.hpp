// How often a port may buy a replacement for its line: renewals spend the
// account's balance, so a line that dies at once every time must not drain it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace vireo::lines {

// One renewal under way at a time; at most kRenewalsPerHour started in any
// hour; after a failed renewal the next waits 1, 2, 4 ... minutes, at most
// kLongestBackOff. Times are Unix seconds. Not thread-safe: its port's owner
// serialises the calls.
class RenewalBudget {
 public:
  static constexpr int kRenewalsPerHour = 10;
  static constexpr std::int64_t kHour = 3600;
  static constexpr std::int64_t kFirstBackOff = 60;
  static constexpr std::int64_t kLongestBackOff = 30 * 60;

  enum class Verdict {
    kStart,        // go: the renewal is now under way and counted
    kUnderWay,     // one is under way already
    kBackingOff,   // the last one failed, and its back-off runs until NotBefore()
    kOverBudget,   // kRenewalsPerHour started within the last hour
  };

  Verdict TryStart(std::int64_t now);
  // The renewal under way ended.
  void Succeeded();
  void Failed(std::int64_t now);

  // When the next renewal may start at the earliest (back-off or budget).
  std::int64_t NotBefore(std::int64_t now) const;

  // True the first time an over-budget verdict is met after the last start,
  // so that the log says it once.
  bool FirstRefusal();

 private:
  std::deque<std::int64_t> started_;  // within the last hour
  bool underWay_ = false;
  std::int64_t backOffUntil_ = 0;
  std::int64_t backOff_ = 0;  // the last one; 0 after a success
  bool refusalTold_ = false;
};

}  // namespace vireo::lines
