// The allocator's free memory, given back to the system.
//
// The process allocates with jemalloc where the build links it (every build
// but the sanitizer's, whose runtime brings its own allocator). The reason is
// where freed memory ends up. Each worker's reactor keeps a record for every
// socket it ever held at once and never frees it; with glibc's malloc these
// small records sit between the frames and buffers of the connections, so
// that once a burst of 20,000 connections is over hardly a page is free as a
// whole, and malloc_trim can give back almost nothing. jemalloc keeps blocks
// of one size class together, so the pages the burst's connections used fall
// wholly free and are purged on request.
#include "base/memory.hpp"

#ifdef VIREO_JEMALLOC
#include <jemalloc/jemalloc.h>

#include <string>
#else
#include <malloc.h>
#endif

namespace vireo::base {

#ifdef VIREO_JEMALLOC

// Purge what is free at once when asked, and let freed pages otherwise age
// for 10 s (jemalloc's default), so that steady work does not pay for purges.
// No background thread: an idle process stays asleep.
// (jemalloc reads this name at start. Pages purged go straight back to the
// system: lazily freed ones would still count as the process's memory.)
extern "C" {
const char* malloc_conf = "background_thread:false,dirty_decay_ms:10000,muzzy_decay_ms:0";
}

void FlushThreadCache() { mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0); }

void GiveBackFreeMemory() {
  // MALLCTL_ARENAS_ALL names every arena at once.
  static const std::string purgeAll = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
  mallctl(purgeAll.c_str(), nullptr, nullptr, nullptr, 0);
}

#else

void FlushThreadCache() {}

void GiveBackFreeMemory() { ::malloc_trim(0); }

#endif

}  // namespace vireo::base
