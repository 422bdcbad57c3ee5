// What each dial through a port's line tells about the line.
#include "port/line_watch.hpp"

#include "base/counters.hpp"
#include "base/logger.hpp"
#include "base/unix_time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace vireo::port {
namespace {

namespace asio = boost::asio;

// The log's words for a line's change of state.
constexpr std::string_view kLineLog = "Line: port";
constexpr std::string_view kDeadAfter = "dead after";
constexpr std::string_view kLineFaults = "line faults:";
constexpr std::string_view kOkAgain = "ok again";

}  // namespace

bool AwaitsReplacement(const lines::Session& line) { return line.Health && line.Health->Replacing(); }

asio::awaitable<std::optional<lines::Session>> AwaitReplacement(std::int64_t port, const PortContext& context,
                                                                const lines::Session& line) {
  // A short poll: a replacement takes a few service round trips, and only
  // the clients of a dying port ever wait here.
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + kReplacementWait;
  for (;;) {
    // The table first: the replacement is bound before the mark is cleared.
    std::optional<lines::Session> now = context.table.Load(port);
    if (!now) break;
    if (now->Sn != line.Sn) co_return now;
    if (!line.Health->Replacing() || std::chrono::steady_clock::now() >= until) break;
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return std::nullopt;
}

lines::DialVerdict VerdictOf(const upstream::DialResult& dialed) {
  using upstream::DialFault;
  switch (dialed.fault) {
    case DialFault::kNone: return dialed.err ? lines::DialVerdict::kNodeFault : lines::DialVerdict::kGrant;
    case DialFault::kDestination: return lines::DialVerdict::kNeutral;
    case DialFault::kNode: return lines::DialVerdict::kNodeFault;
    case DialFault::kSignIn: return lines::DialVerdict::kLineFault;
    case DialFault::kReply: return lines::VerdictOfReply(dialed.nodeReply);
  }
  return lines::DialVerdict::kNodeFault;
}

void NoteDial(std::int64_t port, const PortContext& context, const lines::Session& line,
              std::string_view destination, const upstream::DialResult& dialed,
              std::chrono::steady_clock::time_point asked, base::Traffic* counters) {
  const lines::DialVerdict verdict = VerdictOf(dialed);
  if (counters != nullptr) {
    switch (verdict) {
      case lines::DialVerdict::kGrant:
        base::CountGrant(*counters, std::chrono::steady_clock::now() - asked);
        break;
      case lines::DialVerdict::kLineFault: counters->lineFaults.fetch_add(1, std::memory_order_relaxed); break;
      case lines::DialVerdict::kNodeFault: counters->nodeFaults.fetch_add(1, std::memory_order_relaxed); break;
      case lines::DialVerdict::kNeutral: break;
    }
  }
  if (!line.Health) return;
  const auto change = line.Health->Record(verdict, destination, dialed.err.Text(), base::UnixSeconds());
  if (!change) return;
  if (change->to == lines::LineState::kDead) {
    base::Logger().Info(kLineLog, port, line.Ip, kDeadAfter, change->now.lineFaults, kLineFaults,
                        change->now.lastFault);
    // The renewals clear it once they have tried, or decided not to.
    if (line.Renew) line.Health->SetReplacing(true);
    context.table.LineDied(port);
  } else if (change->from == lines::LineState::kDead) {
    base::Logger().Info(kLineLog, port, line.Ip, kOkAgain);
  }
}

}  // namespace vireo::port
