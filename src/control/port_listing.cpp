// The port listing (JSON) and the metrics (Prometheus text).
#include "control/port_listing.hpp"

#include "base/counters.hpp"
#include "base/number.hpp"
#include "control/state_file.hpp"
#include "control/handlers.hpp"
#include "lines/port_table.hpp"
#include "lines/session.hpp"
#include "port/dispatch.hpp"
#include "port/node_credentials.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>

namespace vireo::control {
namespace {

// Builds two answers from the state of the running process: a JSON array with one object per port
// that carries a line, and metrics in the Prometheus text format. Each is made in two steps: one
// collects shared state into plain values, the next turns those values into text. The listing goes
// by the port table, so a released port drops out of it, while the metrics go by the traffic
// counters and never consult the table.
constexpr std::int64_t kOneDayLine = 86400;

}  // namespace

// Joins what the bound session says with counts the caller has already read. The counts belong to
// the port and not to the line, so after a rebind they still include what earlier lines carried.
PortRow RowOf(std::int64_t port, const lines::Session& session, const base::TrafficCounts& traffic) {
  PortRow row;
  row.port = port;
  row.ip = session.Ip;
  row.country = session.Country;
  row.state = session.State;
  row.city = session.City;
  row.isp = session.Isp;
  // Tested before the life, because static lines are bound with an IpTime of "86400" too and would
  // otherwise show as "1d".
  if (session.Static) {
    row.life = "static";
  } else {
    // "86400" gives "1d"; "7200", or any other number, gives "2h". The one-day figure is also kept
    // as text in kOneDayLife, which BindLines stores in IpTime, so the two must change together.
    row.life = base::ParseNumber(session.IpTime) == kOneDayLine ? "1d" : "2h";
  }
  row.node = session.ForwardIp + ":" + std::to_string(session.ForwardPort);
  row.version = port::UpstreamVersion(session);
  row.traffic = traffic;
  // Stays 0 when the line was bound without LineFacts, whose boundAt defaults to 0.
  row.boundAt = session.BoundAt;
  return row;
}

std::vector<PortRow> PortRows() {
  auto entries = lines::SessionPortMap.Entries();
  // Orders the listing by port number. Ports are the table's keys, so no two entries tie and
  // comparing them alone fixes the order.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PortRow> rows;
  rows.reserve(entries.size());
  // Counts are read after the entries were taken, while connections go on, so a row can show
  // traffic slightly newer than its session.
  for (const auto& [port, session] : entries) rows.push_back(RowOf(port, session, base::Read(base::PortTraffic(port))));
  return rows;
}

// Boost.JSON keeps keys in the order they are inserted and escapes string values itself, so a
// quote in a city or ISP name needs no care here. No rows give "[]".
std::string PortsJson(const std::vector<PortRow>& rows) {
  boost::json::array out;
  out.reserve(rows.size());
  for (const PortRow& row : rows) {
    boost::json::object o;
    o["port"] = row.port;
    o["ip"] = row.ip;
    o["country"] = row.country;
    o["state"] = row.state;
    o["city"] = row.city;
    o["isp"] = row.isp;
    o["life"] = row.life;
    o["node"] = row.node;
    o["version"] = row.version;
    o["connections_open"] = row.traffic.connectionsOpen;
    o["connections_total"] = row.traffic.connectionsTotal;
    o["bytes_up"] = row.traffic.bytesUp;
    o["bytes_down"] = row.traffic.bytesDown;
    o["refusals"] = row.traffic.refusals;
    boost::json::object warm;
    warm["ready"] = row.traffic.warmReady;
    warm["dialled"] = row.traffic.warmDialled;
    warm["taken"] = row.traffic.warmTaken;
    warm["expired"] = row.traffic.warmExpired;
    warm["dead"] = row.traffic.warmDead;
    o["warm"] = std::move(warm);
    boost::json::object denied;
    denied["address"] = row.traffic.deniedAddress;
    denied["credentials"] = row.traffic.deniedCredentials;
    o["denied"] = std::move(denied);
    o["bound_at"] = row.boundAt;
    out.push_back(std::move(o));
  }
  return boost::json::serialize(out);
}

MetricsInput GatherMetrics() {
  MetricsInput in;
  in.ports = base::AllPortTraffic();
  // Walks the fixed list of calls, so a call that was never made still gets its entry.
  for (const base::ServiceCall call : base::kServiceCalls) in.calls.emplace_back(call, ServiceCallCount(call));
  in.startTime = base::StartTime();
  const StateWriteCounts writes = StateWrites();
  in.stateWritten = writes.written;
  in.stateFailed = writes.failed;
  return in;
}

namespace {

// Label values here are port numbers and fixed words, none of which needs the
// format's escapes (backslash, double quote, line feed).
class Exposition {
 public:
  // Must run once per metric, before its samples. The help text is written unescaped, so it must
  // hold no backslash or line feed.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }

  // labels: "name=\"value\",..." without the braces, or empty.
  template <class Number>
  void Sample(std::string_view name, std::string_view labels, Number value) {
    // Name "vireoproxy_port_refusals_total", labels port="30000" and value 2 become:
    // vireoproxy_port_refusals_total{port="30000"} 2
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += std::to_string(value);
    // The format wants a line feed after the last line as well, so each sample ends its own line.
    out_ += '\n';
  }

  // Moves the text out, so it is called once, after the last sample.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string PortLabel(std::int64_t port) { return "port=\"" + std::to_string(port) + "\""; }

}  // namespace

// The format wants all samples of one metric together under its header, which is why the ports are
// walked again for each metric. With no ports, the port metrics keep their headers and have no
// samples.
std::string MetricsText(const MetricsInput& in) {
  Exposition x;
  constexpr std::string_view kBytes = "vireoproxy_port_bytes_total";
  x.Family(kBytes, "counter",
           "Bytes carried through a local port since the process started (up: client to destination, "
           "down: destination to client).");
  for (const auto& [port, t] : in.ports) {
    x.Sample(kBytes, PortLabel(port) + ",direction=\"up\"", t.bytesUp);
    x.Sample(kBytes, PortLabel(port) + ",direction=\"down\"", t.bytesDown);
  }
  constexpr std::string_view kConnections = "vireoproxy_port_connections_total";
  x.Family(kConnections, "counter", "Client connections accepted on a local port since the process started.");
  for (const auto& [port, t] : in.ports) x.Sample(kConnections, PortLabel(port), t.connectionsTotal);
  // A gauge, since the number falls when connections close; a counter may only grow until the
  // process restarts.
  constexpr std::string_view kOpen = "vireoproxy_port_connections_open";
  x.Family(kOpen, "gauge", "Client connections of a local port open now.");
  for (const auto& [port, t] : in.ports) x.Sample(kOpen, PortLabel(port), t.connectionsOpen);
  constexpr std::string_view kRefusals = "vireoproxy_port_refusals_total";
  x.Family(kRefusals, "counter", "Error replies sent to clients of a local port since the process started.");
  for (const auto& [port, t] : in.ports) x.Sample(kRefusals, PortLabel(port), t.refusals);
  constexpr std::string_view kDenied = "vireoproxy_port_clients_denied_total";
  x.Family(kDenied, "counter",
           "Clients of a local port refused before anything was dialled since the process started; address: "
           "outside the client address rules, credentials: without the port's credentials.");
  for (const auto& [port, t] : in.ports) {
    x.Sample(kDenied, PortLabel(port) + ",reason=\"address\"", t.deniedAddress);
    x.Sample(kDenied, PortLabel(port) + ",reason=\"credentials\"", t.deniedCredentials);
  }
  constexpr std::string_view kWarm = "vireoproxy_port_warm_connections_total";
  x.Family(kWarm, "counter",
           "Node connections kept ready for a local port since the process started; dialled: sign-ins "
           "started, taken: handed to a client connection, expired: closed unused, dead: found closed by the "
           "node.");
  for (const auto& [port, t] : in.ports) {
    // Ends at the equals sign, and each sample adds its quoted word, as in
    // port="30000",outcome="taken". A connection that was handed over counts under both dialled
    // and taken, so the sum over outcomes is not a number of connections.
    const std::string label = PortLabel(port) + ",outcome=";
    x.Sample(kWarm, label + "\"dialled\"", t.warmDialled);
    x.Sample(kWarm, label + "\"taken\"", t.warmTaken);
    x.Sample(kWarm, label + "\"expired\"", t.warmExpired);
    x.Sample(kWarm, label + "\"dead\"", t.warmDead);
  }
  constexpr std::string_view kWarmReady = "vireoproxy_port_warm_connections_ready";
  x.Family(kWarmReady, "gauge", "Node connections of a local port signed in and waiting for a client now.");
  for (const auto& [port, t] : in.ports) x.Sample(kWarmReady, PortLabel(port), t.warmReady);

  constexpr std::string_view kCalls = "vireoproxy_service_calls_total";
  x.Family(kCalls, "counter",
           "Calls to the service; ok: an answer arrived and was read, error: the request failed or the answer "
           "was empty or unreadable.");
  // An answer whose record was read counts as ok even when its Code reports a failure: ReadAnswer
  // counts the call before the handlers look at Code.
  for (const auto& [call, counts] : in.calls) {
    const std::string label = "call=\"" + std::string(base::ServiceCallName(call)) + "\",result=";
    x.Sample(kCalls, label + "\"ok\"", counts.answered);
    x.Sample(kCalls, label + "\"error\"", counts.failed);
  }

  constexpr std::string_view kStateWrites = "vireoproxy_state_writes_total";
  x.Family(kStateWrites, "counter",
           "Writes of the port table to the state file since the process started (one for a burst of changes).");
  x.Sample(kStateWrites, "result=\"ok\"", in.stateWritten);
  x.Sample(kStateWrites, "result=\"error\"", in.stateFailed);

  constexpr std::string_view kStart = "vireoproxy_start_time_seconds";
  x.Family(kStart, "gauge", "Unix time at which the process started, in seconds.");
  // Empty labels leave out the braces, so the line is just the name and the value.
  x.Sample(kStart, "", in.startTime);
  return x.Take();
}

}  // namespace vireo::control
