// What the control API tells about the ports: the JSON listing of the bound
// ports (GET /api/ports) and the Prometheus text (GET /metrics). The texts are
// pure functions of their inputs; the gathering functions read the session
// table and counters.
#pragma once

#include "base/counters.hpp"
#include "lines/port_table.hpp"
#include "lines/session.hpp"

#include <cstdint>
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
};

// The listing row of `session` bound to `port`.
PortRow RowOf(std::int64_t port, const lines::Session& session, const base::TrafficCounts& traffic);

// Every port of `table` with a line now, ascending by port.
std::vector<PortRow> PortRows(const lines::PortTable& table);

// The JSON array of the rows, in their order; one object per row with the keys
// port, ip, country, state, city, isp, life, node, version, connections_open,
// connections_total, bytes_up, bytes_down, refusals, warm (an object: ready,
// dialled, taken, expired, dead), denied (an object: address, credentials),
// bound_at.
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
