// Handing out local ports to granted lines.
#include "control/port_run.hpp"

#include "control/binding.hpp"
#include "port/descriptor_budget.hpp"

#include <algorithm>
#include <utility>

namespace vireo::control {
std::int64_t LinesToAsk(std::int64_t num, std::int64_t start, std::int64_t room) {
  if (room <= 0) return 0;
  if (num <= 0) return num;
  return std::min({num, kLastPort - start + 1, room});
}

PortRun::PortRun(std::int64_t start, Binder bind) : next_(start), bind_(std::move(bind)) {}

std::optional<std::int64_t> PortRun::Take() {
  if (outOfDescriptorsAt_) return std::nullopt;
  for (; next_ <= kLastPort; ++next_) {
    switch (bind_(next_)) {
      case port::BindOutcome::kListening:
      case port::BindOutcome::kAlreadyListening:
        return next_++;
      case port::BindOutcome::kNoDescriptors:
        outOfDescriptorsAt_ = next_;
        return std::nullopt;
      case port::BindOutcome::kUnavailable:
        break;
    }
  }
  return std::nullopt;
}

PortBooking::PortBooking(std::int64_t ports) : ports_(std::max<std::int64_t>(0, ports)) { port::BookPorts(ports_); }

PortBooking::~PortBooking() { port::BookPorts(-ports_); }

std::int64_t PortBooking::Booked() { return port::BookedPorts(); }

std::int64_t PortRoom() { return std::max<std::int64_t>(0, port::PortsThatFit() - PortBooking::Booked()); }

}  // namespace vireo::control
