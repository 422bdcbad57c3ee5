// Polling a condition in a test, within a time limit.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vireo::test {

// Polls `done` until it holds or `limit` passes; whether it held.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vireo::test
