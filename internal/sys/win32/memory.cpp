#include "internal/sys/memory.h"

namespace orv::sys {

void limitHeapGrowth() {}

void returnFreeMemory() {}

}  // namespace orv::sys
