// The upkeep thread of the proxy ports: the descriptor count and limit, the ready node connections, memory after a burst.
#pragma once

namespace vireo::port {

// Starts the upkeep thread, once; later calls change nothing. It runs until
// the process ends, and sleeps while there is nothing to keep: the first
// listener starts it, and the next client after a pause wakes it.
void StartUpkeep();

}  // namespace vireo::port
