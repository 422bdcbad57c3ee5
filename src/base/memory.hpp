// The allocator's free memory: what a burst of connections freed, given back to the system.
#pragma once

namespace vireo::base {

// Moves the blocks this thread keeps for its own reuse back to the shared
// arenas, where a give-back can find them. Each thread that served a burst
// calls it for itself.
void FlushThreadCache();

// Gives the pages the allocator holds free back to the system, in every arena.
void GiveBackFreeMemory();

}  // namespace vireo::base
