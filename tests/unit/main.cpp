// Runs the tests, then ends the process as the program itself ends: without
// running static destructors. Port workers may still be serving a test's last
// connections (a new line's first-use request, a graceful close) and must not
// find process-wide objects torn down under them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
  // The leak check a normal exit would make; it ends the process on a leak.
  __lsan_do_leak_check();
#endif
  std::fflush(nullptr);
  std::_Exit(result);
}
