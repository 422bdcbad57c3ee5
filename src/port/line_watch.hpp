// What each dial through a port's line tells about the line: its health, the
// port's fault counters and grant times, and the one log line of a change.
#pragma once

#include "lines/line_health.hpp"
#include "lines/session.hpp"
#include "port/port_context.hpp"
#include "upstream/node_dialer.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace vireo::port {

// Whose a dial's outcome is, in the line's terms.
lines::DialVerdict VerdictOf(const upstream::DialResult& dialed);

// Records one client's dial through the line of `port` (asked for at
// `asked`): counts it, moves the line's health, logs a change of its state
// once, and tells the port table when the line has just died.
void NoteDial(std::int64_t port, const PortContext& context, const lines::Session& line,
              std::string_view destination, const upstream::DialResult& dialed,
              std::chrono::steady_clock::time_point asked);

}  // namespace vireo::port
