// The descriptor reserve of the proxy ports: accepting pauses while the process is near its limit.
#pragma once

namespace vireo::port {

// Whether a port may accept one more connection now. The proxy ports leave a
// reserve of descriptors to the rest of the process (the control API, service
// calls, the log); false while the process is within that reserve of its
// descriptor limit. Any thread may ask.
bool MayAccept();

// Whether a node connection may be kept ready ahead of need: such connections
// stop well before the reserve, and MayAccept closes them before it refuses.
bool MayHoldSpare();

}  // namespace vireo::port
