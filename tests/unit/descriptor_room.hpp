// Holding a test process to a few free descriptors under its limit.
#pragma once

#include <dirent.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

namespace vireo::test {

// The descriptors this process has open now.
inline int OpenDescriptors() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return n - 1;  // the listing's own
}

// Holds the process to `free` descriptors beyond the proxy ports' reserve
// (64 at these limits) and those open once the first-use requests of earlier
// binds are through (the count has stood still for 100 ms, or 2 s have
// passed); the old limit comes back with the end of the scope.
class ScopedDescriptorRoom {
 public:
  explicit ScopedDescriptorRoom(int free) {
    int open = OpenDescriptors();
    for (int still = 0, tries = 0; still < 5 && tries < 100; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const int now = OpenDescriptors();
      still = now == open ? still + 1 : 0;
      open = now;
    }
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 64 + free);
    set_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~ScopedDescriptorRoom() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  ScopedDescriptorRoom(const ScopedDescriptorRoom&) = delete;
  ScopedDescriptorRoom& operator=(const ScopedDescriptorRoom&) = delete;
  bool Set() const { return set_; }

 private:
  rlimit old_{};
  bool set_ = false;
};

}  // namespace vireo::test
