// What the control API tells about the ports: the JSON listing of the bound
// ports (GET /api/ports) and the Prometheus text (GET /metrics). The texts are
// pure functions of their inputs; the gathering functions read the session
// table and counters.
#pragma once

#include "base/counters.hpp"
#include "lines/port_table.hpp"
#include "lines/session.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vireo::control {

// One port that carries a line now.
struct PortRow {
  std::int64_t port = 0;
  std::string ip;
  std::string country;
  std::string state;
  std::string city;
  std::string isp;
  std::string life;  // "2h", "1d" or "static"
  std::string node;  // "host:port"
  int version = 5;   // SOCKS version the node is dialled with
  base::TrafficCounts traffic;
  std::int64_t boundAt = 0;
  std::optional<std::int64_t> expiresAt;  // none for a static line
  lines::LineHealth::View health;         // its state as of the listing
  bool renew = false;                     // the port renews its line
};

// The listing row of `session` bound to `port`, its health read at Unix
// second `now`.
PortRow RowOf(std::int64_t port, const lines::Session& session, const base::TrafficCounts& traffic,
              std::int64_t now);

// Whether the row's line is usable: neither dead nor expired.
bool LineUp(const PortRow& row);

// Every port of `table` with a line now, ascending by port.
std::vector<PortRow> PortRows(const lines::PortTable& table);

// The JSON array of the rows, in their order; one object per row with the keys
// port, ip, country, state, city, isp, life, node, version, connections_open,
// connections_total, bytes_up, bytes_down, refusals, warm (an object: ready,
// dialled, taken, expired, dead), denied (an object: address, credentials),
// bound_at, expires_at (null for a static line), exit_ip (null until known),
// health (an object: state, line_faults, node_faults, last_fault, last_ok_at),
// renew and renewals.
std::string PortsJson(const std::vector<PortRow>& rows);

// What /metrics reports.
struct MetricsInput {
  std::vector<std::pair<std::int64_t, base::TrafficCounts>> ports;  // every counted port
  std::vector<std::pair<std::int64_t, base::GrantCounts>> grants;   // the same ports' grant times
  std::vector<std::pair<std::int64_t, bool>> linesUp;  // every port that carries a line: usable now
  std::vector<std::pair<base::ServiceCall, base::ServiceCallCounts>> calls;
  std::int64_t startTime = 0;
  std::uint64_t stateWritten = 0;  // writes of the state file that succeeded
  std::uint64_t stateFailed = 0;   // and that failed
};

// What /metrics reports now, with the ports of `table` that carry a line.
MetricsInput GatherMetrics(const lines::PortTable& table);

// The Prometheus text exposition (format 0.0.4) of `in`: a HELP and a TYPE
// line before each metric's samples, one sample per line, "\n" line ends.
std::string MetricsText(const MetricsInput& in);

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";
inline constexpr std::string_view kJsonContentType = "application/json";
}  // namespace vireo::control
