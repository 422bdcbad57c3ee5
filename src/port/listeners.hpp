// The port listeners: one acceptor per granted port, each with an accept loop that never gives up.
#pragma once

#include <cstdint>

namespace vireo::port {

enum class BindOutcome {
  kListening,         // bound now; its accept loop runs
  kAlreadyListening,  // this process already serves the port
  kUnavailable,       // another program holds it, or it is no port at all
};

// Binds 127.0.0.1:port at once and starts its accept loop on a proxy worker.
// A port this process serves already is left as it is.
BindOutcome BindPortListener(std::int64_t port);

// Whether this process listens on `port`.
bool IsListening(std::int64_t port);

// Logs the start and binds the port; a port already held (here or elsewhere)
// ends it quietly.
void StartPortProxy(std::int64_t port);

}  // namespace vireo::port
