// The process's counters: what each proxy port has carried, the service calls
// and their outcomes, and when the process started. Written from any thread,
// read by the control API; no I/O.
#pragma once

#include "base/traffic.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace vireo::base {

// The counters of local port `port`, made on first use. They belong to the
// port, not to its line: they count from the start of the process, whatever
// lines come and go, and stay at the same address until the process ends.
base::Traffic& PortTraffic(std::int64_t port);

// A reading of one port's counters.
struct TrafficCounts {
  std::uint64_t bytesUp = 0;
  std::uint64_t bytesDown = 0;
  std::uint64_t connectionsTotal = 0;
  std::int64_t connectionsOpen = 0;
  std::uint64_t refusals = 0;
  std::uint64_t warmDialled = 0;
  std::uint64_t warmTaken = 0;
  std::uint64_t warmExpired = 0;
  std::uint64_t warmDead = 0;
  std::int64_t warmReady = 0;
  std::uint64_t deniedAddress = 0;
  std::uint64_t deniedCredentials = 0;

  bool operator==(const TrafficCounts&) const = default;
};

TrafficCounts Read(const base::Traffic& traffic);

// Every port that has counters, in ascending order, read now.
std::vector<std::pair<std::int64_t, TrafficCounts>> AllPortTraffic();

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
