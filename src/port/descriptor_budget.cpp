// The descriptor reserve of the proxy ports: accepting pauses while the process is near its limit.
#include "port/descriptor_budget.hpp"

#include "base/immortal.hpp"
#include "base/logger.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace vireo::port {
namespace {

// The proxy ports leave a reserve of descriptors to the rest of the process
// (the control API, service calls, the log): they stop accepting while the
// process is within the reserve of its descriptor limit. Open descriptors are
// counted in /proc/self/fd; between counts each accept is taken to open two
// (its client, and an upstream later).
class DescriptorBudget {
 public:
  bool MayAccept() {
    std::lock_guard lock(mu_);
    ReadLimit();  // it may be changed from outside at any time
    const auto now = std::chrono::steady_clock::now();
    const auto age = now - countedAt_;
    const bool near = counted_ + 2 * since_ + reserve_ >= limit_;
    if (age >= kRecountEvery || (near && age >= kRecountNearLimit)) Recount(now);
    if (counted_ + 2 * since_ + reserve_ >= limit_) {
      // Told once a minute at most: a flood keeps the ports at the edge.
      if (toldAt_ == std::chrono::steady_clock::time_point{} || now - toldAt_ >= kTellEvery) {
        base::Logger().Info("Proxy Error", "descriptors near the limit: ports stop accepting for now");
        toldAt_ = now;
      }
      return false;
    }
    ++since_;
    return true;
  }

 private:
  static constexpr auto kRecountEvery = std::chrono::milliseconds(500);
  static constexpr auto kRecountNearLimit = std::chrono::milliseconds(50);
  static constexpr auto kTellEvery = std::chrono::minutes(1);
  static constexpr std::size_t kMinReserve = 64;

  void ReadLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
      limit_ = SIZE_MAX / 4;  // no limit that we can see: never near it
    } else {
      limit_ = static_cast<std::size_t>(lim.rlim_cur);
    }
    reserve_ = std::max(kMinReserve, limit_ / 50);
  }

  void Recount(std::chrono::steady_clock::time_point now) {
    countedAt_ = now;
    since_ = 0;
    counted_ = OpenDescriptors(limit_);
  }

  // `none` when the listing cannot be opened: no descriptor is left for it.
  static std::size_t OpenDescriptors(std::size_t none) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return errno == ENOENT ? 0 : none;
    std::size_t n = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    return n > 0 ? n - 1 : 0;  // the listing's own descriptor
  }

  std::mutex mu_;
  std::chrono::steady_clock::time_point countedAt_{};
  std::size_t counted_ = 0;
  std::size_t since_ = 0;
  std::size_t limit_ = SIZE_MAX / 4;
  std::size_t reserve_ = kMinReserve;
  std::chrono::steady_clock::time_point toldAt_{};  // when the log last told of a pause
};

}  // namespace

bool MayAccept() {
  static base::Immortal<DescriptorBudget> budget;
  return budget->MayAccept();
}

}  // namespace vireo::port
