// The upkeep thread of the proxy ports: the descriptor count and limit, the ready node connections, memory after a burst.
#pragma once

namespace vireo::port {

class ProxyWorkers;

// Starts the upkeep thread, once; later calls change nothing. It runs until
// the process ends, and sleeps while there is nothing to keep: the first
// listener starts it, with the workers it serves on, and the next client
// after a pause wakes it.
void StartUpkeep(ProxyWorkers& workers);

}  // namespace vireo::port
