// The descriptor reserve of the proxy ports: accepting pauses while the process is near its limit.
#pragma once

#include <cstdint>

namespace vireo::port {

// Whether a port may accept one more connection now. The proxy ports leave a
// reserve of descriptors to the rest of the process (the control API, service
// calls, the log); false while the process is within that reserve of its
// descriptor limit. A true answer counts one connection as opened from now
// on: ask right before an accept. Any thread may ask.
bool MayAccept();

// Whether a node connection may be kept ready ahead of need: such connections
// stop well before the reserve, and MayAccept closes them before it refuses.
bool MayHoldSpare();

// How many more ports the process can listen on now with the reserve kept
// free: the descriptor limit, less the reserve, less the descriptors open now
// (listed afresh, so it costs a listing of /proc/self/fd). An idle port holds
// one descriptor, its listening socket. Never negative.
std::int64_t PortsThatFit();

// Lists the open descriptors again now, for a caller that has just opened
// many of them (ports bound) and would not have the accept path count on
// descriptors that are gone.
void RecountDescriptors();

}  // namespace vireo::port
