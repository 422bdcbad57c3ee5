// How often a port may buy a replacement for its line.
#include "lines/renewal_budget.hpp"

#include <algorithm>

namespace vireo::lines {

RenewalBudget::Verdict RenewalBudget::TryStart(std::int64_t now) {
  while (!started_.empty() && started_.front() <= now - kHour) started_.pop_front();
  if (underWay_) return Verdict::kUnderWay;
  if (now < backOffUntil_) return Verdict::kBackingOff;
  if (started_.size() >= static_cast<std::size_t>(kRenewalsPerHour)) return Verdict::kOverBudget;
  started_.push_back(now);
  underWay_ = true;
  refusalTold_ = false;
  return Verdict::kStart;
}

void RenewalBudget::Succeeded() {
  underWay_ = false;
  backOff_ = 0;
  backOffUntil_ = 0;
}

void RenewalBudget::Failed(std::int64_t now) {
  underWay_ = false;
  backOff_ = backOff_ == 0 ? kFirstBackOff : std::min(backOff_ * 2, kLongestBackOff);
  backOffUntil_ = now + backOff_;
}

std::int64_t RenewalBudget::NotBefore(std::int64_t now) const {
  std::int64_t at = std::max(now, backOffUntil_);
  // The oldest start still counted leaves the hour at front + kHour.
  if (started_.size() >= static_cast<std::size_t>(kRenewalsPerHour)) {
    at = std::max(at, started_[started_.size() - kRenewalsPerHour] + kHour);
  }
  return at;
}

bool RenewalBudget::FirstRefusal() {
  if (refusalTold_) return false;
  refusalTold_ = true;
  return true;
}

}  // namespace vireo::lines
