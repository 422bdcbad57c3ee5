// The port listing (JSON) and the metrics (Prometheus text).
#include "control/port_listing.hpp"

#include "base/counters.hpp"
#include "base/number.hpp"
#include "base/unix_time.hpp"
#include "control/handlers.hpp"
#include "control/state_file.hpp"
#include "lines/port_table.hpp"
#include "lines/session.hpp"
#include "port/dispatch.hpp"
#include "port/node_credentials.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vireo::control {
namespace {

// Builds two answers from the state of the running process: a JSON array with one object per port
// that carries a line, and metrics in the Prometheus text format. Each is made in two steps: one
// collects shared state into plain values, the next turns those values into text. The listing goes
// by the port table, so a released port drops out of it, while the metrics go by the traffic
// counters and never consult the table.
constexpr std::int64_t kOneDayLine = 86400;

}  // namespace

PortRow RowOf(std::int64_t port, const lines::Session& session, const base::TrafficCounts& traffic,
              std::int64_t now) {
  PortRow row;
  row.port = port;
  row.ip = session.Ip;
  row.country = session.Country;
  row.state = session.State;
  row.city = session.City;
  row.isp = session.Isp;
  if (session.Static) {
    row.life = "static";
  } else {
    row.life = base::ParseNumber(session.IpTime) == kOneDayLine ? "1d" : "2h";
  }
  row.node = session.ForwardIp + ":" + std::to_string(session.ForwardPort);
  row.version = port::UpstreamVersion(session);
  row.traffic = traffic;
  row.boundAt = session.BoundAt;
  row.expiresAt = lines::ExpiresAt(session.BoundAt, session.IpTime, session.Static);
  if (session.Health) {
    row.health = session.Health->Read(now, row.expiresAt);
  } else if (row.expiresAt && now >= *row.expiresAt) {
    row.health.state = lines::LineState::kExpired;
  }
  row.renew = session.Renew.has_value();
  return row;
}

bool LineUp(const PortRow& row) {
  return row.health.state != lines::LineState::kDead && row.health.state != lines::LineState::kExpired;
}

std::vector<PortRow> PortRows(const lines::PortTable& table) {
  auto entries = table.Entries();
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PortRow> rows;
  rows.reserve(entries.size());
  const std::int64_t now = base::UnixSeconds();
  for (const auto& [port, session] : entries) {
    rows.push_back(RowOf(port, session, base::Read(base::PortTraffic(port)), now));
  }
  return rows;
}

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
    base::ForEachPortCounter([&](const auto& c) {
      if (c.key.empty()) return;  // in the metrics only
      boost::json::object* into = &o;
      if (!c.within.empty()) {
        boost::json::value& group = o[c.within];
        if (!group.is_object()) group.emplace_object();
        into = &group.as_object();
      }
      (*into)[c.key] = row.traffic.*c.read;
    });
    o["bound_at"] = row.boundAt;
    o["expires_at"] = row.expiresAt ? boost::json::value(*row.expiresAt) : boost::json::value(nullptr);
    o["exit_ip"] = row.health.exitIp.empty() ? boost::json::value(nullptr) : boost::json::value(row.health.exitIp);
    boost::json::object health;
    health["state"] = lines::StateName(row.health.state);
    health["line_faults"] = row.health.lineFaults;
    health["node_faults"] = row.health.nodeFaults;
    health["last_fault"] = row.health.lastFault;
    health["last_ok_at"] =
        row.health.lastOkAt ? boost::json::value(*row.health.lastOkAt) : boost::json::value(nullptr);
    o["health"] = std::move(health);
    o["renew"] = row.renew;
    o["renewals"] = row.traffic.renewedDead + row.traffic.renewedExpiring;
    out.push_back(std::move(o));
  }
  return boost::json::serialize(out);
}

MetricsInput GatherMetrics(const lines::PortTable& table) {
  MetricsInput in;
  in.ports = base::AllPortTraffic();
  in.grants = base::AllPortGrants();
  for (const PortRow& row : PortRows(table)) in.linesUp.emplace_back(row.port, LineUp(row));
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
    Text(name, labels, std::to_string(value));
  }
  void Text(std::string_view name, std::string_view labels, std::string_view value) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }

  // Moves the text out, so it is called once, after the last sample.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string PortLabel(std::int64_t port) { return "port=\"" + std::to_string(port) + "\""; }

// A bucket's bound as the format writes it: the shortest decimal, "0.005", "1", "2.5".
std::string BucketBound(double bound) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", bound);
  return text;
}

// Microseconds as seconds, with all six decimals.
std::string SecondsText(std::uint64_t micros) {
  char text[48];
  std::snprintf(text, sizeof text, "%llu.%06llu", static_cast<unsigned long long>(micros / 1000000),
                static_cast<unsigned long long>(micros % 1000000));
  return text;
}

}  // namespace

std::string MetricsText(const MetricsInput& in) {
  Exposition x;
  for (const base::PortMetric* metric : base::kPortMetrics) {
    x.Family(metric->name, metric->type, metric->help);
    for (const auto& [port, t] : in.ports) {
      base::ForEachPortCounter([&, port = port, &t = t](const auto& c) {
        if (c.metric != metric) return;
        std::string labels = PortLabel(port);
        if (!c.sample.empty()) labels += "," + std::string(metric->label) + "=\"" + std::string(c.sample) + "\"";
        x.Sample(metric->name, labels, t.*c.read);
      });
    }
  }

  x.Family(base::kLineUpMetric.name, base::kLineUpMetric.type, base::kLineUpMetric.help);
  for (const auto& [port, up] : in.linesUp) x.Sample(base::kLineUpMetric.name, PortLabel(port), up ? 1 : 0);

  const base::PortMetric& grant = base::kGrantMetric;
  x.Family(grant.name, grant.type, grant.help);
  const std::string bucket = std::string(grant.name) + "_bucket";
  for (const auto& [port, g] : in.grants) {
    const std::string label = PortLabel(port);
    for (std::size_t i = 0; i < base::kGrantBuckets.size(); ++i) {
      x.Sample(bucket, label + ",le=\"" + BucketBound(base::kGrantBuckets[i]) + "\"", g.within[i]);
    }
    x.Sample(bucket, label + ",le=\"+Inf\"", g.count);
    x.Text(std::string(grant.name) + "_sum", label, SecondsText(g.sumMicros));
    x.Sample(std::string(grant.name) + "_count", label, g.count);
  }

  constexpr std::string_view kCalls = "vireoproxy_service_calls_total";
  x.Family(kCalls, "counter",
           "Calls to the service; ok: an answer arrived and was read, error: the request failed or the answer "
           "was empty or unreadable.");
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
  x.Sample(kStart, "", in.startTime);
  return x.Take();
}

}  // namespace vireo::control
