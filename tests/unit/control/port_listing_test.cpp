// Tests of the port listing and the metrics.
#include "control/port_listing.hpp"

#include "base/counters.hpp"
#include "control/handlers.hpp"
#include "lines/port_table.hpp"
#include "lines/session.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vireo::control {
namespace {

// Builds a session for a given address. Everything not set here keeps the value it has in
// `kSessionTemplate`, so a test names only the fields it cares about. The lifetime is a string of
// seconds, and "7200" shows up as "2h" in a row.
lines::Session LineOn(std::string ip, std::string ipTime = "7200") {
  lines::Session s = lines::kSessionTemplate;
  s.Sn = "sn-" + ip;
  s.Ip = std::move(ip);
  s.IpTime = std::move(ipTime);
  s.ForwardIp = "127.0.0.13";
  s.ForwardPort = 80;
  return s;
}

TEST(PortListing, RowTellsLifeNodeAndVersion) {
  struct Case {
    std::string ipTime;
    std::int64_t useType;
    bool isStatic;
    std::string life;
    int version;
  } const cases[] = {
      {"7200", 0, false, "2h", 6},  // two-hour lines of use type 0 speak the node's version 6
      {"7200", 1, false, "2h", 5},
      {"86400", 0, false, "1d", 5},
      {"86400", 0, true, "static", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.life + " " + c.ipTime);
    lines::Session s = LineOn("203.0.113.7", c.ipTime);
    s.UseType = c.useType;
    s.Static = c.isStatic;
    s.ForwardPort = 1080;
    const PortRow row = RowOf(30000, s, {}, 0);
    EXPECT_EQ(row.life, c.life);
    EXPECT_EQ(row.version, c.version);
    EXPECT_EQ(row.node, "127.0.0.13:1080");
  }
}

TEST(PortListing, RowTellsTheLinesHealthAndEnd) {
  lines::Session s = LineOn("203.0.113.7", "7200");
  s.BoundAt = 1'000;
  s.Health.p = std::make_shared<lines::LineHealth>();
  s.Health->Record(lines::DialVerdict::kLineFault, "a.test:443", "host unreachable", 1'100);
  PortRow row = RowOf(30000, s, {}, 1'200);
  EXPECT_EQ(row.expiresAt, 8'200);
  EXPECT_EQ(row.health.state, lines::LineState::kFailing);
  EXPECT_EQ(row.health.lastFault, "host unreachable");
  EXPECT_TRUE(LineUp(row));
  EXPECT_FALSE(row.renew);
  // Past its end the line reads as expired, health or none.
  EXPECT_EQ(RowOf(30000, s, {}, 8'200).health.state, lines::LineState::kExpired);
  s.Health.p.reset();
  row = RowOf(30000, s, {}, 9'000);
  EXPECT_EQ(row.health.state, lines::LineState::kExpired);
  EXPECT_FALSE(LineUp(row));
  s.Static = true;
  s.Renew = lines::RenewPlan{};
  row = RowOf(30000, s, {}, 9'000);
  EXPECT_EQ(row.expiresAt, std::nullopt);
  EXPECT_EQ(row.health.state, lines::LineState::kUnknown);
  EXPECT_TRUE(row.renew);
}

TEST(PortListing, JsonHasOneObjectPerRowWithEveryKeyInOrder) {
  EXPECT_EQ(PortsJson({}), "[]");

  PortRow a;
  a.port = 30000;
  a.ip = "203.0.113.7";
  a.country = "CH";
  a.state = "Z\xC3\xBCrich";  // UTF-8 as read from the service
  a.city = "a \"quoted\\ city\"";
  a.isp = "Big Isp";
  a.life = "2h";
  a.node = "127.0.0.12:80";
  a.version = 6;
  a.traffic = {5'000'000'000, 7, 3, 1, 2, 9, 6, 2, 1, 3, 4, 5, 8, 9, 1, 2};
  a.boundAt = 1'700'000'000;
  a.expiresAt = 1'700'007'200;
  a.health.state = lines::LineState::kFailing;
  a.health.lineFaults = 2;
  a.health.lastFault = "host unreachable";
  a.health.lastOkAt = 1'700'000'100;
  a.health.exitIp = "198.51.100.77";
  a.renew = true;
  PortRow b;
  b.port = 30002;
  b.life = "static";
  b.node = "198.51.100.4:2000";

  const boost::json::array parsed = boost::json::parse(PortsJson({a, b})).as_array();
  ASSERT_EQ(parsed.size(), 2u);
  const std::vector<std::string> keys = {"port",         "ip",       "country",         "state",
                                         "city",         "isp",      "life",            "node",
                                         "version",      "connections_open", "connections_total", "bytes_up",
                                         "bytes_down",   "refusals", "warm",            "denied",
                                         "bound_at",     "expires_at", "exit_ip",       "health",
                                         "renew",        "renewals"};
  for (const boost::json::value& item : parsed) {
    std::vector<std::string> seen;
    for (const auto& field : item.as_object()) seen.emplace_back(field.key());
    EXPECT_EQ(seen, keys);
  }
  EXPECT_EQ(parsed[0], boost::json::parse(R"({"port":30000,"ip":"203.0.113.7","country":"CH","state":"Zürich",
      "city":"a \"quoted\\ city\"","isp":"Big Isp","life":"2h","node":"127.0.0.12:80","version":6,
      "connections_open":1,"connections_total":3,"bytes_up":5000000000,"bytes_down":7,"refusals":2,
      "warm":{"ready":3,"dialled":9,"taken":6,"expired":2,"dead":1},"denied":{"address":4,"credentials":5},
      "bound_at":1700000000,"expires_at":1700007200,"exit_ip":"198.51.100.77",
      "health":{"state":"failing","line_faults":2,"node_faults":0,"last_fault":"host unreachable",
                "last_ok_at":1700000100},"renew":true,"renewals":3})"));
  EXPECT_EQ(parsed[1], boost::json::parse(R"({"port":30002,"ip":"","country":"","state":"","city":"","isp":"",
      "life":"static","node":"198.51.100.4:2000","version":5,"connections_open":0,"connections_total":0,
      "bytes_up":0,"bytes_down":0,"refusals":0,"warm":{"ready":0,"dialled":0,"taken":0,"expired":0,"dead":0},
      "denied":{"address":0,"credentials":0},"bound_at":0,"expires_at":null,"exit_ip":null,
      "health":{"state":"unknown","line_faults":0,"node_faults":0,"last_fault":"","last_ok_at":null},
      "renew":false,"renewals":0})"));
  // The text itself, nested objects and their key order included.
  EXPECT_EQ(PortsJson({a}),
            R"([{"port":30000,"ip":"203.0.113.7","country":"CH","state":")"
            "Z\xC3\xBC"
            R"(rich","city":"a \"quoted\\ city\"",)"
            R"("isp":"Big Isp","life":"2h","node":"127.0.0.12:80","version":6,"connections_open":1,)"
            R"("connections_total":3,"bytes_up":5000000000,"bytes_down":7,"refusals":2,)"
            R"("warm":{"ready":3,"dialled":9,"taken":6,"expired":2,"dead":1},"denied":{"address":4,"credentials":5},)"
            R"("bound_at":1700000000,"expires_at":1700007200,"exit_ip":"198.51.100.77",)"
            R"("health":{"state":"failing","line_faults":2,"node_faults":0,"last_fault":"host unreachable",)"
            R"("last_ok_at":1700000100},"renew":true,"renewals":3}])");
}

TEST(PortListing, ReadingTakesEachCounterToItsOwnField) {
  base::Traffic live;
  // Each counter set by its name, to a value of its own.
  live.bytesUp = 1; live.bytesDown = 2; live.connectionsTotal = 3; live.connectionsOpen = 4;
  live.refusals = 5; live.warmDialled = 6; live.warmTaken = 7; live.warmExpired = 8;
  live.warmDead = 9; live.warmReady = 10; live.deniedAddress = 11; live.deniedCredentials = 12;
  live.lineFaults = 13; live.nodeFaults = 14; live.renewedDead = 15; live.renewedExpiring = 16;
  EXPECT_EQ(base::Read(live), (base::TrafficCounts{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
}

// Ports far from any other test's, so that their counters are this test's own.
class PortRowsTest : public ::testing::Test {
 protected:
  void SetUp() override { table_.ReleaseAll(); }
  void TearDown() override { table_.ReleaseAll(); }
  static constexpr std::int64_t kLow = 64101, kHigh = 64103;
  lines::PortTable table_;
};

TEST_F(PortRowsTest, ListsBoundPortsInOrderWithCountersThatStayWithThePort) {
  table_.Bind(kHigh, LineOn("198.51.100.3"));
  table_.Bind(kLow, LineOn("198.51.100.1"));
  base::PortTraffic(kHigh).bytesUp += 11;
  base::PortTraffic(kHigh).connectionsTotal += 1;
  auto ports = [this] {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const PortRow& row : PortRows(table_)) out.emplace_back(row.port, row.ip);
    return out;
  };
  using Listing = std::vector<std::pair<std::int64_t, std::string>>;
  EXPECT_EQ(ports(), (Listing{{kLow, "198.51.100.1"}, {kHigh, "198.51.100.3"}}));

  // Another line on the same port: the port's counts go on.
  table_.Bind(kHigh, LineOn("198.51.100.9"));
  const std::vector<PortRow> rows = PortRows(table_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].ip, "198.51.100.9");
  EXPECT_EQ(rows[1].traffic, (base::TrafficCounts{11, 0, 1, 0, 0}));
  EXPECT_EQ(rows[0].traffic, base::TrafficCounts{});

  // A released port leaves the listing, not the metrics.
  table_.Release(kHigh);
  EXPECT_EQ(ports(), (Listing{{kLow, "198.51.100.1"}}));
  bool counted = false;
  for (const auto& [port, counts] : base::AllPortTraffic()) counted = counted || (port == kHigh && counts.bytesUp == 11);
  EXPECT_TRUE(counted);
}

TEST(Metrics, ExpositionText) {
  MetricsInput in;
  in.ports = {{30000, {10, 20, 3, 1, 2, 9, 6, 2, 1, 3, 4, 5, 7, 8, 1, 2}}, {30001, {}}};
  base::GrantCounts grants;
  grants.within = {0, 1, 1, 2, 2, 3, 3, 3, 4, 4, 4};
  grants.count = 5;
  grants.sumMicros = 12'500'042;
  in.grants = {{30000, grants}};
  in.linesUp = {{30000, true}, {30001, false}};
  in.calls = {{base::ServiceCall::kSignIn, {1, 0}}, {base::ServiceCall::kLineList, {4, 2}}};
  in.startTime = 1'700'000'000;
  in.stateWritten = 5;
  in.stateFailed = 1;
  EXPECT_EQ(MetricsText(in),
            "# HELP vireoproxy_port_bytes_total Bytes carried through a local port since the process started "
            "(up: client to destination, down: destination to client).\n"
            "# TYPE vireoproxy_port_bytes_total counter\n"
            "vireoproxy_port_bytes_total{port=\"30000\",direction=\"up\"} 10\n"
            "vireoproxy_port_bytes_total{port=\"30000\",direction=\"down\"} 20\n"
            "vireoproxy_port_bytes_total{port=\"30001\",direction=\"up\"} 0\n"
            "vireoproxy_port_bytes_total{port=\"30001\",direction=\"down\"} 0\n"
            "# HELP vireoproxy_port_connections_total Client connections accepted on a local port since the "
            "process started.\n"
            "# TYPE vireoproxy_port_connections_total counter\n"
            "vireoproxy_port_connections_total{port=\"30000\"} 3\n"
            "vireoproxy_port_connections_total{port=\"30001\"} 0\n"
            "# HELP vireoproxy_port_connections_open Client connections of a local port open now.\n"
            "# TYPE vireoproxy_port_connections_open gauge\n"
            "vireoproxy_port_connections_open{port=\"30000\"} 1\n"
            "vireoproxy_port_connections_open{port=\"30001\"} 0\n"
            "# HELP vireoproxy_port_refusals_total Error replies sent to clients of a local port since the "
            "process started.\n"
            "# TYPE vireoproxy_port_refusals_total counter\n"
            "vireoproxy_port_refusals_total{port=\"30000\"} 2\n"
            "vireoproxy_port_refusals_total{port=\"30001\"} 0\n"
            "# HELP vireoproxy_port_clients_denied_total Clients of a local port refused before anything was "
            "dialled since the process started; address: outside the client address rules, credentials: without "
            "the port's credentials.\n"
            "# TYPE vireoproxy_port_clients_denied_total counter\n"
            "vireoproxy_port_clients_denied_total{port=\"30000\",reason=\"address\"} 4\n"
            "vireoproxy_port_clients_denied_total{port=\"30000\",reason=\"credentials\"} 5\n"
            "vireoproxy_port_clients_denied_total{port=\"30001\",reason=\"address\"} 0\n"
            "vireoproxy_port_clients_denied_total{port=\"30001\",reason=\"credentials\"} 0\n"
            "# HELP vireoproxy_port_warm_connections_total Node connections kept ready for a local port since "
            "the process started; dialled: sign-ins started, taken: handed to a client connection, expired: "
            "closed unused, dead: found closed by the node.\n"
            "# TYPE vireoproxy_port_warm_connections_total counter\n"
            "vireoproxy_port_warm_connections_total{port=\"30000\",outcome=\"dialled\"} 9\n"
            "vireoproxy_port_warm_connections_total{port=\"30000\",outcome=\"taken\"} 6\n"
            "vireoproxy_port_warm_connections_total{port=\"30000\",outcome=\"expired\"} 2\n"
            "vireoproxy_port_warm_connections_total{port=\"30000\",outcome=\"dead\"} 1\n"
            "vireoproxy_port_warm_connections_total{port=\"30001\",outcome=\"dialled\"} 0\n"
            "vireoproxy_port_warm_connections_total{port=\"30001\",outcome=\"taken\"} 0\n"
            "vireoproxy_port_warm_connections_total{port=\"30001\",outcome=\"expired\"} 0\n"
            "vireoproxy_port_warm_connections_total{port=\"30001\",outcome=\"dead\"} 0\n"
            "# HELP vireoproxy_port_warm_connections_ready Node connections of a local port signed in and "
            "waiting for a client now.\n"
            "# TYPE vireoproxy_port_warm_connections_ready gauge\n"
            "vireoproxy_port_warm_connections_ready{port=\"30000\"} 3\n"
            "vireoproxy_port_warm_connections_ready{port=\"30001\"} 0\n"
            "# HELP vireoproxy_port_dial_faults_total Dials through a local port's line that failed since the "
            "process started; line: the node refused the line's sign-in or said its exit cannot reach the "
            "destination, node: the node could not be reached, reset or stayed silent.\n"
            "# TYPE vireoproxy_port_dial_faults_total counter\n"
            "vireoproxy_port_dial_faults_total{port=\"30000\",kind=\"line\"} 7\n"
            "vireoproxy_port_dial_faults_total{port=\"30000\",kind=\"node\"} 8\n"
            "vireoproxy_port_dial_faults_total{port=\"30001\",kind=\"line\"} 0\n"
            "vireoproxy_port_dial_faults_total{port=\"30001\",kind=\"node\"} 0\n"
            "# HELP vireoproxy_port_renewals_total Lines replaced on a local port since the process started; "
            "dead: its line had died, expiring: its line was about to expire.\n"
            "# TYPE vireoproxy_port_renewals_total counter\n"
            "vireoproxy_port_renewals_total{port=\"30000\",reason=\"dead\"} 1\n"
            "vireoproxy_port_renewals_total{port=\"30000\",reason=\"expiring\"} 2\n"
            "vireoproxy_port_renewals_total{port=\"30001\",reason=\"dead\"} 0\n"
            "vireoproxy_port_renewals_total{port=\"30001\",reason=\"expiring\"} 0\n"
            "# HELP vireoproxy_port_line_up Whether the line of a local port is usable now: neither dead nor "
            "expired.\n"
            "# TYPE vireoproxy_port_line_up gauge\n"
            "vireoproxy_port_line_up{port=\"30000\"} 1\n"
            "vireoproxy_port_line_up{port=\"30001\"} 0\n"
            "# HELP vireoproxy_port_grant_seconds Time from a client's request on a local port to the node's "
            "grant of its destination, in seconds.\n"
            "# TYPE vireoproxy_port_grant_seconds histogram\n"
            "vireoproxy_port_grant_seconds_bucket{port=\"30000\",le=\"0.005\"} 0\n"
            "vireoproxy_port_grant_seconds_bucket{port=\"30000\",le=\"0.01\"} 1\n"
            "vireoproxy_port_grant_seconds_bucket{port=\"30000\",le=\"0.025\"} 1\n"
            "vireoproxy_port_grant_seconds_bucket{port=\"30000\",le=\"0.05\"} 2\n"
            "vireoproxy_port_grant_seconds_bucket{port=\"30000\",le=\"0.1\"} 2\n"
            "vireoproxy_port_grant_seconds_bucket{port=\"30000\",le=\"0.25\"} 3\n"
            "vireoproxy_port_grant_seconds_bucket{port=\"30000\",le=\"0.5\"} 3\n"
            "vireoproxy_port_grant_seconds_bucket{port=\"30000\",le=\"1\"} 3\n"
            "vireoproxy_port_grant_seconds_bucket{port=\"30000\",le=\"2.5\"} 4\n"
            "vireoproxy_port_grant_seconds_bucket{port=\"30000\",le=\"5\"} 4\n"
            "vireoproxy_port_grant_seconds_bucket{port=\"30000\",le=\"10\"} 4\n"
            "vireoproxy_port_grant_seconds_bucket{port=\"30000\",le=\"+Inf\"} 5\n"
            "vireoproxy_port_grant_seconds_sum{port=\"30000\"} 12.500042\n"
            "vireoproxy_port_grant_seconds_count{port=\"30000\"} 5\n"
            "# HELP vireoproxy_service_calls_total Calls to the service; ok: an answer arrived and was read, "
            "error: the request failed or the answer was empty or unreadable.\n"
            "# TYPE vireoproxy_service_calls_total counter\n"
            "vireoproxy_service_calls_total{call=\"sign_in\",result=\"ok\"} 1\n"
            "vireoproxy_service_calls_total{call=\"sign_in\",result=\"error\"} 0\n"
            "vireoproxy_service_calls_total{call=\"line_list\",result=\"ok\"} 4\n"
            "vireoproxy_service_calls_total{call=\"line_list\",result=\"error\"} 2\n"
            "# HELP vireoproxy_state_writes_total Writes of the port table to the state file since the process "
            "started (one for a burst of changes).\n"
            "# TYPE vireoproxy_state_writes_total counter\n"
            "vireoproxy_state_writes_total{result=\"ok\"} 5\n"
            "vireoproxy_state_writes_total{result=\"error\"} 1\n"
            "# HELP vireoproxy_start_time_seconds Unix time at which the process started, in seconds.\n"
            "# TYPE vireoproxy_start_time_seconds gauge\n"
            "vireoproxy_start_time_seconds 1700000000\n");
}

TEST(Metrics, GatheredInputNamesEveryCallOnce) {
  std::vector<std::string_view> calls;
  const lines::PortTable table;
  for (const auto& [call, counts] : GatherMetrics(table).calls) calls.push_back(ServiceCallName(call));
  EXPECT_EQ(calls, (std::vector<std::string_view>{"sign_in", "balance", "line_list", "static"}));
}

}  // namespace
}  // namespace vireo::control
