// What each dial through a port's line tells about the line: its health, the
// port's fault counters and grant times, and the one log line of a change.
#pragma once

#include "base/traffic.hpp"
#include "lines/line_health.hpp"
#include "lines/session.hpp"
#include "port/port_context.hpp"
#include "upstream/node_dialer.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vireo::port {

// Whose a dial's outcome is, in the line's terms.
lines::DialVerdict VerdictOf(const upstream::DialResult& dialed);

// How long a new client of a port waits for the replacement of its dead line
// before it goes out on the line the port has then.
inline constexpr auto kReplacementWait = std::chrono::seconds(2);

// Whether `line` is dead and its replacement due or under way.
bool AwaitsReplacement(const lines::Session& line);
// Waits, at most kReplacementWait, for the port to carry the replacement of
// `line`, and gives it; none when the replacement did not come (then the
// client goes out on `line`, and gets today's refusal).
boost::asio::awaitable<std::optional<lines::Session>> AwaitReplacement(std::int64_t port,
                                                                       const PortContext& context,
                                                                       const lines::Session& line);

// Records one client's dial through the line of `port` (asked for at
// `asked`): counts it in `counters` (the port's, which the client connection
// holds; null counts nothing), moves the line's health, logs a change of its
// state once, and tells the port table when the line has just died.
void NoteDial(std::int64_t port, const PortContext& context, const lines::Session& line,
              std::string_view destination, const upstream::DialResult& dialed,
              std::chrono::steady_clock::time_point asked, base::Traffic* counters);

}  // namespace vireo::port
