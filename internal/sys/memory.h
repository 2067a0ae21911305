// Keeping the process small: the allocator is asked to return freed memory
// early and not to keep a heap per thread.
#pragma once

namespace orv::sys {

// Applies the agent's heap settings unless the operator's environment sets
// the allocator's own (MALLOC_ARENA_MAX on the host build). Windows: the
// process heap needs nothing.
void limitHeapGrowth();

// Gives the heap's free pages back to the system; for the moments the
// process goes quiet (its last connection ended). Windows: the process heap
// does so by itself.
void returnFreeMemory();

}  // namespace orv::sys
