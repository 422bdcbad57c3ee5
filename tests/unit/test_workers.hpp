// The proxy workers the tests' ports serve on: one pool for the whole test
// process, one worker per core, as the product starts by default.
#pragma once

#include "port/workers.hpp"

#include <thread>

namespace vireo::test {

inline port::ProxyWorkers& Workers() {
  static port::ProxyWorkers& workers = port::ProxyWorkers::Start(std::thread::hardware_concurrency());
  return workers;
}

}  // namespace vireo::test
