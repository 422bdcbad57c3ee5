// The port-to-line table: which line each local port carries now. The control
// plane writes it; a port only reads it, once per connection.
#pragma once

#include "base/concurrent_map.hpp"
#include "lines/session.hpp"

#include <cstdint>

namespace vireo::lines {

// Local port -> the line bound to it.
inline base::ConcurrentMap<std::int64_t, Session> SessionPortMap;

}  // namespace vireo::lines
