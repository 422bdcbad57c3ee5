// A line's health as the traffic of its port shows it: faults the line causes
// (the exit is gone), faults of the node (unreachable, silent), and grants.
// Nothing here sends anything; the port records what its dials met.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vireo::lines {

enum class LineState {
  kUnknown,  // nothing dialled through the line yet
  kOk,       // the last outcome that counts was a grant
  kFailing,  // line faults, not yet enough for dead
  kDead,     // kDeadAfter line faults in a row, to at least two destinations
  kExpired,  // its life is over
};

// "unknown", "ok", "failing", "dead", "expired": the names the port listing
// and the log use.
std::string_view StateName(LineState state);

// What one dial through the line tells about it.
enum class DialVerdict {
  kGrant,      // the node carried the connection
  kLineFault,  // the node refused the sign-in, or failed the request for the line's sake
  kNodeFault,  // the node itself could not be reached, reset, or stayed silent
  kNeutral,    // the destination said no (not allowed, refused): the line is fine
};

// The verdict of a node's SOCKS reply code to a request (never 0, a grant).
// 01 general failure, 03 network unreachable, 04 host unreachable and 06 TTL
// expired are the line's; 02 not allowed and 05 refused are the
// destination's; any other code is taken for the line's.
DialVerdict VerdictOfReply(std::uint8_t reply);

// Line faults in a row that make a line dead, when they went to at least two
// destinations (one dead site must not kill a line).
inline constexpr int kDeadAfter = 3;

// One line's health, shared by every connection of its port. Thread-safe.
class LineHealth {
 public:
  struct View {
    LineState state = LineState::kUnknown;
    std::int64_t lineFaults = 0;  // in a row
    std::int64_t nodeFaults = 0;  // in a row
    std::string lastFault;        // the last fault's text; "" when none
    std::optional<std::int64_t> lastOkAt;  // Unix second of the last grant
    std::string exitIp;  // as the line's first request saw it; "" until known
  };

  // A change of state that a record brought, to be logged once.
  struct Change {
    LineState from;
    LineState to;
    View now;
  };

  // Records one dial's verdict at Unix second `now`. `destination` is the
  // "host:port" asked for; `fault` the failure's text (ignored for grants).
  // Returns the change of state, if the record made one.
  std::optional<Change> Record(DialVerdict verdict, std::string_view destination, std::string_view fault,
                               std::int64_t now);

  // The health now. A line whose life ended by `now` (expiresAt, when it has
  // an end) reads as expired, whatever its dials said.
  View Read(std::int64_t now, std::optional<std::int64_t> expiresAt) const;

  // The exit IP the line's first-use request reported.
  void SetExitIp(std::string ip);

  // A replacement of the line is due or under way: new clients of its port
  // may wait a moment for it rather than go out on a dead line.
  void SetReplacing(bool on) { replacing_.store(on, std::memory_order_release); }
  bool Replacing() const { return replacing_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;
  std::atomic<bool> replacing_{false};
  View view_;
  std::string streakFirst_;    // the destination of the streak's first line fault
  bool streakSpread_ = false;  // the streak reached another destination too
};

// The Unix second a line's life ends: `lifeSeconds` after `boundAt`; none for
// a static line, or for a life that does not read as a positive number.
std::optional<std::int64_t> ExpiresAt(std::int64_t boundAt, std::string_view lifeSeconds, bool isStatic);

}  // namespace vireo::lines
