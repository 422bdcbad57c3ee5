// A stop on SIGTERM or SIGINT that lets the open connections finish.
#pragma once

#include <chrono>

namespace vireo::control {
class ApiServer;
}  // namespace vireo::control
namespace vireo::port {
class ProxyWorkers;
}  // namespace vireo::port

namespace vireo::app {

// Blocks SIGTERM and SIGINT in the calling thread and so in every thread
// started after it: they are left to the stop watcher. Call first in main.
void BlockStopSignals();

// Starts the thread that waits for SIGTERM or SIGINT. On the first, every
// port and the control API stop accepting, kept-alive plain-HTTP clients that
// wait for their next request are closed, a request being answered gets the
// last answer of its connection, and the other open client connections
// (tunnels) have up to `drain` to finish; then what is left is closed and the
// process exits with status 0. A second signal ends the process at once (status 0 as
// well). A signal that came before this call is acted on now. The ports serve
// their clients on `workers`.
void WatchStopSignals(std::chrono::milliseconds drain, port::ProxyWorkers& workers);

// The control API that a stop closes to new connections (none before it serves).
void SetStoppableApi(control::ApiServer* server);

// Whether a stop has begun: the control API's end is then no failure, and the
// watcher ends the process.
bool Stopping();

}  // namespace vireo::app
