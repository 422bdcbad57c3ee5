// Handing out local ports to granted lines: how many lines a request may ask
// for, the search for the next port a line can be bound to, and the ports
// promised to requests under way.
#pragma once

#include "port/listeners.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace vireo::control {

// What the log adds where ports or lines were left out for want of descriptors.
inline constexpr std::string_view kRaiseTheLimit = "(raise the descriptor limit: ulimit -n, LimitNOFILE=)";

// The count of lines a request for `num` from port `start` may ask for, before
// the balance: no more than the ports from `start` up to the last port, and
// no more than `room`, the ports the descriptors left can hold, so that no
// line is paid for that cannot be bound. A negative `num` goes on as it is
// while there is room; with no room at all nothing may be asked for (0).
std::int64_t LinesToAsk(std::int64_t num, std::int64_t start, std::int64_t room);

// The ports of one request, counting up from its start port. A port is handed
// out only once this process listens on it: bound now, or already serving an
// earlier line (whose listener then serves the new one from its next
// connection). A port another program holds is passed over; nothing above
// the last port is tried. A bind that fails for lack of descriptors ends the
// run: every later port would fail alike, and none is held by anyone else.
class PortRun {
 public:
  using Binder = std::function<port::BindOutcome(std::int64_t)>;

  PortRun(std::int64_t start, Binder bind);

  // The next port this process serves, or nullopt when none is left.
  std::optional<std::int64_t> Take();

  // Whether the run ended because no descriptor was left, and at which port.
  bool OutOfDescriptors() const { return outOfDescriptorsAt_.has_value(); }
  std::int64_t OutOfDescriptorsAt() const { return outOfDescriptorsAt_.value_or(0); }

 private:
  std::int64_t next_;
  Binder bind_;
  std::optional<std::int64_t> outOfDescriptorsAt_;
};

// Ports promised to a request between the moment it counts the room it may
// use and the end of its binding, so that two requests under way at once do
// not both count on the same free descriptors.
class PortBooking {
 public:
  explicit PortBooking(std::int64_t ports);
  ~PortBooking();
  PortBooking(const PortBooking&) = delete;
  PortBooking& operator=(const PortBooking&) = delete;

  // The ports booked by every request under way.
  static std::int64_t Booked();

 private:
  std::int64_t ports_;
};

// The ports a request may still bind now: those that fit in the descriptors
// left, less those booked by other requests under way.
std::int64_t PortRoom();

}  // namespace vireo::control
