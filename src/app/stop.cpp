// A stop on SIGTERM or SIGINT that lets the open connections finish.
#include "app/stop.hpp"

#include "base/limited_lines.hpp"
#include "base/logger.hpp"
#include "base/traffic.hpp"
#include "control/server.hpp"
#include "control/state_file.hpp"
#include "port/listeners.hpp"
#include "port/plain_http.hpp"

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace vireo::app {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(50);

std::atomic<control::ApiServer*> stoppableApi{nullptr};
std::atomic<bool> stopping{false};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

const char* SignalName(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

std::int64_t OpenConnections() {
  const base::ConnectionTotals& all = base::AllConnections();
  const std::uint64_t closed = all.closed.load(std::memory_order_relaxed);
  const std::uint64_t opened = all.opened.load(std::memory_order_relaxed);
  return opened > closed ? static_cast<std::int64_t>(opened - closed) : 0;
}

// How long a stop waits for a change of the port table that is still on its
// way to the state file (one that a control call made during the drain).
constexpr auto kStateFlushLimit = std::chrono::seconds(2);

// How long a stop waits for the log's writer (a disk that hangs must not hold
// the exit).
constexpr auto kLogFlushLimit = std::chrono::seconds(2);

// The state file is written as the table changes; only a change made a
// moment ago may still be on its way, and it is waited for unless the exit
// must come at once. The log's queued lines are written first either way,
// with the counts of the refusals and failures that were only counted so far.
[[noreturn]] void Finish(std::string_view why, bool atOnce = false) {
  if (!atOnce) control::FlushPortTable(kStateFlushLimit);
  base::TellLeftOutNow();
  base::Logger().Info("Stop:", why);
  base::Logger().Flush(kLogFlushLimit);
  std::_Exit(0);
}

void Watch(std::chrono::milliseconds drain, port::ProxyWorkers& workers) {
  const sigset_t set = StopSignals();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  const auto deadline = std::chrono::steady_clock::now() + drain;
  stopping.store(true);
  port::StopAccepting();
  port::EndKeepAlive(workers);
  if (control::ApiServer* api = stoppableApi.load()) api->StopAccepting();
  base::Logger().Info("Stop:", SignalName(sig), "received, no longer accepting;", OpenConnections(),
                      "connections open, waiting for them at most", drain.count(), "ms");
  for (;;) {
    const std::int64_t open = OpenConnections();
    if (open == 0) Finish("every connection has ended");
    if (std::chrono::steady_clock::now() >= deadline) {
      Finish("drain time over, closing " + std::to_string(open) + " connections");
    }
    const timespec wait{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kPoll).count()};
    siginfo_t info{};
    const int again = ::sigtimedwait(&set, &info, &wait);
    if (again > 0) Finish(std::string(SignalName(again)) + " again: exiting at once", true);
  }
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchStopSignals(std::chrono::milliseconds drain, port::ProxyWorkers& workers) {
  std::thread([drain, &workers] { Watch(drain, workers); }).detach();
}

void SetStoppableApi(control::ApiServer* server) { stoppableApi.store(server); }

bool Stopping() { return stopping.load(); }

}  // namespace vireo::app
