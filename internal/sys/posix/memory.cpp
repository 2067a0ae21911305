#include <malloc.h>

#include <cstdlib>

#include "internal/sys/memory.h"

namespace orv::sys {

void limitHeapGrowth() {
  if (std::getenv("MALLOC_ARENA_MAX") || std::getenv("GLIBC_TUNABLES")) return;
  // One arena per connection thread would keep each thread's high-water
  // mark; two arenas and an early trim keep the resident size flat.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024);
}

void returnFreeMemory() { malloc_trim(0); }

}  // namespace orv::sys
