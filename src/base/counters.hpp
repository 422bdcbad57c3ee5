// The process's counters: what each proxy port has carried, the service calls
// and their outcomes, and when the process started. Written from any thread,
// read by the control API; no I/O.
#pragma once

#include "base/traffic.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace vireo::base {

// The counters of local port `port`, made on first use. They belong to the
// port, not to its line: they count from the start of the process, whatever
// lines come and go, and stay at the same address until the process ends.
base::Traffic& PortTraffic(std::int64_t port);

// A family of /metrics whose samples are port counters.
struct PortMetric {
  std::string_view name;
  std::string_view type;  // "counter", "gauge" or "histogram"
  std::string_view help;
  std::string_view label;  // the label that tells a port's samples apart, or none
};

// The names of the families.
namespace port_metrics {
inline constexpr std::string_view kBytes = "vireoproxy_port_bytes_total";
inline constexpr std::string_view kConnections = "vireoproxy_port_connections_total";
inline constexpr std::string_view kOpen = "vireoproxy_port_connections_open";
inline constexpr std::string_view kRefusals = "vireoproxy_port_refusals_total";
inline constexpr std::string_view kDenied = "vireoproxy_port_clients_denied_total";
inline constexpr std::string_view kWarm = "vireoproxy_port_warm_connections_total";
inline constexpr std::string_view kWarmReady = "vireoproxy_port_warm_connections_ready";
inline constexpr std::string_view kFaults = "vireoproxy_port_dial_faults_total";
inline constexpr std::string_view kRenewals = "vireoproxy_port_renewals_total";
inline constexpr std::string_view kLineUp = "vireoproxy_port_line_up";
inline constexpr std::string_view kGrantSeconds = "vireoproxy_port_grant_seconds";
}  // namespace port_metrics

inline constexpr PortMetric kBytesMetric{
    port_metrics::kBytes, "counter",
    "Bytes carried through a local port since the process started (up: client to destination, down: destination "
    "to client).",
    "direction"};
inline constexpr PortMetric kConnectionsMetric{
    port_metrics::kConnections, "counter",
    "Client connections accepted on a local port since the process started.", ""};
inline constexpr PortMetric kOpenMetric{port_metrics::kOpen, "gauge",
                                        "Client connections of a local port open now.", ""};
inline constexpr PortMetric kRefusalsMetric{port_metrics::kRefusals, "counter",
                                            "Error replies sent to clients of a local port since the process started.",
                                            ""};
inline constexpr PortMetric kDeniedMetric{
    port_metrics::kDenied, "counter",
    "Clients of a local port refused before anything was dialled since the process started; address: outside the "
    "client address rules, credentials: without the port's credentials.",
    "reason"};
inline constexpr PortMetric kWarmMetric{
    port_metrics::kWarm, "counter",
    "Node connections kept ready for a local port since the process started; dialled: sign-ins started, taken: "
    "handed to a client connection, expired: closed unused, dead: found closed by the node.",
    "outcome"};
inline constexpr PortMetric kWarmReadyMetric{port_metrics::kWarmReady, "gauge",
                                             "Node connections of a local port signed in and waiting for a client now.",
                                             ""};

inline constexpr PortMetric kFaultsMetric{
    port_metrics::kFaults, "counter",
    "Dials through a local port's line that failed since the process started; line: the node refused the line's "
    "sign-in or said its exit cannot reach the destination, node: the node could not be reached, reset or stayed "
    "silent.",
    "kind"};
inline constexpr PortMetric kRenewalsMetric{
    port_metrics::kRenewals, "counter",
    "Lines replaced on a local port since the process started; dead: its line had died, expiring: its line was "
    "about to expire.",
    "reason"};
// Written from the port table, not from these counters: 1 while the port's
// line is usable (not dead, not expired), else 0.
inline constexpr PortMetric kLineUpMetric{port_metrics::kLineUp, "gauge",
                                          "Whether the line of a local port is usable now: neither dead nor expired.",
                                          ""};
inline constexpr PortMetric kGrantMetric{
    port_metrics::kGrantSeconds, "histogram",
    "Time from a client's request on a local port to the node's grant of its destination, in seconds.", "le"};

// The families, in the order /metrics writes them.
inline constexpr std::array<const PortMetric*, 9> kPortMetrics = {
    &kBytesMetric, &kConnectionsMetric, &kOpenMetric,   &kRefusalsMetric, &kDeniedMetric,
    &kWarmMetric,  &kWarmReadyMetric,   &kFaultsMetric, &kRenewalsMetric};

// One counter of a port: the live count and its reading, and how the port
// listing (GET /api/ports) and the metrics show it. A counter with no key is
// in the metrics only.
template <class T>
struct PortCounter {
  std::atomic<T> Traffic::*live;
  T TrafficCounts::*read;
  std::string_view key;     // its key in the listing
  std::string_view within;  // the listing's object it stands in ("warm", "denied"), or none: the port's own
  const PortMetric* metric;
  std::string_view sample;  // the value of the family's label, or none
};

// Every counter of a port, once: in the order of the listing's keys, which is
// also the order of the samples within each metric family.
inline constexpr std::tuple kPortCounters{
    PortCounter<std::int64_t>{&Traffic::connectionsOpen, &TrafficCounts::connectionsOpen, "connections_open", "",
                              &kOpenMetric, ""},
    PortCounter<std::uint64_t>{&Traffic::connectionsTotal, &TrafficCounts::connectionsTotal, "connections_total", "",
                               &kConnectionsMetric, ""},
    PortCounter<std::uint64_t>{&Traffic::bytesUp, &TrafficCounts::bytesUp, "bytes_up", "", &kBytesMetric, "up"},
    PortCounter<std::uint64_t>{&Traffic::bytesDown, &TrafficCounts::bytesDown, "bytes_down", "", &kBytesMetric,
                               "down"},
    PortCounter<std::uint64_t>{&Traffic::refusals, &TrafficCounts::refusals, "refusals", "", &kRefusalsMetric, ""},
    PortCounter<std::int64_t>{&Traffic::warmReady, &TrafficCounts::warmReady, "ready", "warm", &kWarmReadyMetric,
                              ""},
    PortCounter<std::uint64_t>{&Traffic::warmDialled, &TrafficCounts::warmDialled, "dialled", "warm", &kWarmMetric,
                               "dialled"},
    PortCounter<std::uint64_t>{&Traffic::warmTaken, &TrafficCounts::warmTaken, "taken", "warm", &kWarmMetric,
                               "taken"},
    PortCounter<std::uint64_t>{&Traffic::warmExpired, &TrafficCounts::warmExpired, "expired", "warm", &kWarmMetric,
                               "expired"},
    PortCounter<std::uint64_t>{&Traffic::warmDead, &TrafficCounts::warmDead, "dead", "warm", &kWarmMetric, "dead"},
    PortCounter<std::uint64_t>{&Traffic::deniedAddress, &TrafficCounts::deniedAddress, "address", "denied",
                               &kDeniedMetric, "address"},
    PortCounter<std::uint64_t>{&Traffic::deniedCredentials, &TrafficCounts::deniedCredentials, "credentials",
                               "denied", &kDeniedMetric, "credentials"},
    PortCounter<std::uint64_t>{&Traffic::lineFaults, &TrafficCounts::lineFaults, "", "", &kFaultsMetric, "line"},
    PortCounter<std::uint64_t>{&Traffic::nodeFaults, &TrafficCounts::nodeFaults, "", "", &kFaultsMetric, "node"},
    PortCounter<std::uint64_t>{&Traffic::renewedDead, &TrafficCounts::renewedDead, "", "", &kRenewalsMetric,
                               "dead"},
    PortCounter<std::uint64_t>{&Traffic::renewedExpiring, &TrafficCounts::renewedExpiring, "", "",
                               &kRenewalsMetric, "expiring"},
};

// Calls f with each counter of kPortCounters, in its order.
template <class F>
void ForEachPortCounter(F&& f) {
  std::apply([&f](const auto&... counter) { (f(counter), ...); }, kPortCounters);
}

// A reading of one port's counters, each relaxed.
TrafficCounts Read(const base::Traffic& traffic);

// Every port that has counters, in ascending order, read now.
std::vector<std::pair<std::int64_t, TrafficCounts>> AllPortTraffic();

// Counts one grant that took `took`.
void CountGrant(Traffic& traffic, std::chrono::steady_clock::duration took);
// A reading of one port's grant times, and of every port's that has counters.
GrantCounts ReadGrants(const Traffic& traffic);
std::vector<std::pair<std::int64_t, GrantCounts>> AllPortGrants();

// The calls this process makes to the service.
enum class ServiceCall { kSignIn, kBalance, kLineList, kStatic };
inline constexpr std::array<ServiceCall, 4> kServiceCalls = {ServiceCall::kSignIn, ServiceCall::kBalance,
                                                             ServiceCall::kLineList, ServiceCall::kStatic};
// The label text of a call: "sign_in", "balance", "line_list", "static".
std::string_view ServiceCallName(ServiceCall call);

// Counts one call. `answered` means that an answer arrived and its record was
// read, whatever the service said in it (a "code" that reports a failure is
// still an answer); a failed request, an empty body or a body that does not
// read as the call's record is not.
void CountServiceCall(ServiceCall call, bool answered);

struct ServiceCallCounts {
  std::uint64_t answered = 0;
  std::uint64_t failed = 0;
};
ServiceCallCounts ServiceCallCount(ServiceCall call);

// Unix time, in seconds, at which the process started.
std::int64_t StartTime();

}  // namespace vireo::base
