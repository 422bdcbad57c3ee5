// Tests of the give-back of free memory.
#include "base/memory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace vireo::base {
namespace {

// Resident memory of this process, in KiB.
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A burst's worth of connection memory (frames and buffers of a few hundred
// bytes to a few KiB), with the small records a reactor keeps for ever
// allocated in between, as they are at each socket's open. Once the burst's
// blocks are freed and given back, the process is about as small as before:
// the records kept must not hold the pages around them.
TEST(MemoryGiveBack, ABurstFreedAmongKeptRecordsComesBack) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer runtime has its own allocator";
#endif
  constexpr int kConnections = 20'000;
  GiveBackFreeMemory();
  const long before = ResidentKb();
  std::vector<std::unique_ptr<char[]>> kept, burst;
  kept.reserve(kConnections);
  burst.reserve(3 * kConnections);
  for (int i = 0; i < kConnections; ++i) {
    kept.push_back(std::make_unique<char[]>(168));
    for (const std::size_t size : {400, 1200, 2500}) {
      burst.push_back(std::make_unique<char[]>(size));
      burst.back()[size - 1] = 1;  // touched, as a connection's memory is
    }
  }
  const long peak = ResidentKb();
  burst.clear();
  burst.shrink_to_fit();
  FlushThreadCache();
  GiveBackFreeMemory();
  const long after = ResidentKb();

  const long grown = peak - before;
  ASSERT_GT(grown, 50'000) << "the burst did not take the memory it should have";
  // The records kept are about 4 MiB of the 80 the burst took.
  EXPECT_LT(after - before, grown / 4) << "before " << before << " KiB, peak " << peak << ", after " << after;
}

}  // namespace
}  // namespace vireo::base
