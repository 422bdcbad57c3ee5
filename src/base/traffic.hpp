// What one proxy port has carried since the process started. One object per
// port, shared by all of its connections on every worker thread and read by the
// control API from its own thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vireo::base {

// One port's counters, written once for both of their forms: the live
// counters of Traffic (Cell = std::atomic), and TrafficCounts, a reading of
// them (Cell = a plain number).
//
// Relaxed atomics: each count is exact by itself, but a reader may see one
// count a moment ahead of another (a connection's bytes before the connection).
// The data path adds once per relayed chunk, never per byte, so contention
// between the workers stays negligible.
template <template <class> class Cell>
struct PortCounters {
  Cell<std::uint64_t> bytesUp{0};    // client to destination
  Cell<std::uint64_t> bytesDown{0};  // destination to client
  Cell<std::uint64_t> connectionsTotal{0};
  Cell<std::int64_t> connectionsOpen{0};
  Cell<std::uint64_t> refusals{0};  // error replies sent
  // Node connections kept ready ahead of need ("warm"): dials started for
  // them, those handed to a client connection, those closed unused (past their
  // life, not needed, or the line changed) and those found closed by the node.
  Cell<std::uint64_t> warmDialled{0};
  Cell<std::uint64_t> warmTaken{0};
  Cell<std::uint64_t> warmExpired{0};
  Cell<std::uint64_t> warmDead{0};
  Cell<std::int64_t> warmReady{0};  // ready now
  // Clients refused before anything was dialled: from an address outside the
  // rules, or without the port's credentials.
  Cell<std::uint64_t> deniedAddress{0};
  Cell<std::uint64_t> deniedCredentials{0};
  // Dials that failed for the line's sake (its sign-in refused, or a refusal
  // that says the exit is gone) and for the node's (unreachable, reset,
  // silent); a destination's own refusal counts as neither.
  Cell<std::uint64_t> lineFaults{0};
  Cell<std::uint64_t> nodeFaults{0};
  // Lines replaced on the port: after the line died, or before it expired.
  Cell<std::uint64_t> renewedDead{0};
  Cell<std::uint64_t> renewedExpiring{0};

  bool operator==(const PortCounters&) const = default;
};

// The upper bounds, in seconds, of the buckets of a port's grant times: from
// a client's request to the node's grant of its destination.
inline constexpr std::array<double, 11> kGrantBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                         0.5,   1,    2.5,   5,    10};

// A histogram of grant times, cumulative as the metrics show it: within[i]
// counts the grants that took at most kGrantBuckets[i]; `count` all of them.
template <template <class> class Cell>
struct GrantTimes {
  std::array<Cell<std::uint64_t>, kGrantBuckets.size()> within{};
  Cell<std::uint64_t> count{0};
  Cell<std::uint64_t> sumMicros{0};
};

template <class T>
using Number = T;

// The live counters of a port, and the port they count.
struct Traffic : PortCounters<std::atomic> {
  std::int64_t port = 0;  // set before the counters are handed out, never changed
  GrantTimes<std::atomic> grants;
};
using TrafficCounts = PortCounters<Number>;
using GrantCounts = GrantTimes<Number>;

// Client connections of every port together, since the process started.
// Monotonic, so a reader can take the difference between two readings; the
// connections open now are opened - closed.
struct ConnectionTotals {
  std::atomic<std::uint64_t> opened{0};
  std::atomic<std::uint64_t> closed{0};
};
ConnectionTotals& AllConnections() noexcept;

// Sockets the process's own HTTP client holds open now (service calls, and the
// first-use requests through new ports), which the descriptor reserve counts
// beside the ports' connections.
std::atomic<std::int64_t>& HttpClientSockets() noexcept;

// The byte counts of `traffic` in either direction; null when it is null.
inline std::atomic<std::uint64_t>* BytesUp(Traffic* traffic) noexcept {
  return traffic != nullptr ? &traffic->bytesUp : nullptr;
}
inline std::atomic<std::uint64_t>* BytesDown(Traffic* traffic) noexcept {
  return traffic != nullptr ? &traffic->bytesDown : nullptr;
}

// Adds n to a byte count, if there is one to add to.
inline void Tally(std::atomic<std::uint64_t>* count, std::size_t n) noexcept {
  if (count != nullptr && n > 0) count->fetch_add(n, std::memory_order_relaxed);
}

}  // namespace vireo::base
