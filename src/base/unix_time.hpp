// The wall clock as the control API, the state file and the log's counts
// tell time: whole Unix seconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace vireo::base {

inline std::int64_t UnixSeconds() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

}  // namespace vireo::base
