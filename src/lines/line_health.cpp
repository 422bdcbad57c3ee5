// A line's health as the traffic of its port shows it.
#include "lines/line_health.hpp"

#include "base/number.hpp"

namespace vireo::lines {

std::string_view StateName(LineState state) {
  switch (state) {
    case LineState::kUnknown: return "unknown";
    case LineState::kOk: return "ok";
    case LineState::kFailing: return "failing";
    case LineState::kDead: return "dead";
    case LineState::kExpired: return "expired";
  }
  return "unknown";
}

DialVerdict VerdictOfReply(std::uint8_t reply) {
  switch (reply) {
    case 0x00: return DialVerdict::kGrant;
    case 0x02:  // not allowed by the node's rules
    case 0x05:  // the destination refused the connection
      return DialVerdict::kNeutral;
    default: return DialVerdict::kLineFault;
  }
}

std::optional<LineHealth::Change> LineHealth::Record(DialVerdict verdict, std::string_view destination,
                                                     std::string_view fault, std::int64_t now) {
  std::lock_guard lock(mu_);
  const LineState before = view_.state;
  switch (verdict) {
    case DialVerdict::kGrant:
      view_.state = LineState::kOk;
      view_.lineFaults = 0;
      view_.nodeFaults = 0;
      view_.lastOkAt = now;
      streakFirst_.clear();
      streakSpread_ = false;
      break;
    case DialVerdict::kLineFault:
      if (view_.lineFaults == 0) {
        streakFirst_.assign(destination);
        streakSpread_ = false;
      } else if (destination != streakFirst_) {
        streakSpread_ = true;
      }
      ++view_.lineFaults;
      view_.lastFault.assign(fault);
      view_.state = view_.lineFaults >= kDeadAfter && streakSpread_ ? LineState::kDead : LineState::kFailing;
      break;
    case DialVerdict::kNodeFault:
      // The node's failure says nothing about the line: its state stays.
      ++view_.nodeFaults;
      view_.lastFault.assign(fault);
      break;
    case DialVerdict::kNeutral:
      break;
  }
  if (view_.state == before) return std::nullopt;
  return Change{before, view_.state, view_};
}

LineHealth::View LineHealth::Read(std::int64_t now, std::optional<std::int64_t> expiresAt) const {
  std::lock_guard lock(mu_);
  View view = view_;
  if (expiresAt && now >= *expiresAt) view.state = LineState::kExpired;
  return view;
}

void LineHealth::SetExitIp(std::string ip) {
  std::lock_guard lock(mu_);
  view_.exitIp = std::move(ip);
}

std::optional<std::int64_t> ExpiresAt(std::int64_t boundAt, std::string_view lifeSeconds, bool isStatic) {
  if (isStatic) return std::nullopt;
  const std::int64_t life = base::ParseNumber(lifeSeconds);
  if (life <= 0) return std::nullopt;
  return boundAt + life;
}

}  // namespace vireo::lines
