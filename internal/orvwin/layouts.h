// Builders for the operating-system buffer layouts the readers parse. The
// Linux platform delivers its figures in these shapes; tests build fixtures
// with them.
#pragma once

#include <cstdint>
#include <string>

#include "internal/orvwin/platform.h"

namespace orv::win {

// Little-endian stores into a buffer that is already large enough.
void put32(Bytes& b, size_t off, uint32_t v);
void put64(Bytes& b, size_t off, uint64_t v);

// MEMORYSTATUSEX with the physical total and available bytes set.
Bytes memoryStatusBytes(uint64_t totalPhys, uint64_t availPhys);
// A storage device descriptor with the texts at the end (empty: offset 0).
Bytes storageDescBytes(const std::string& vendor, const std::string& product,
                       const std::string& serial, bool removable, uint32_t busType = 11);
// DISK_PERFORMANCE with byte counts, idle time (100 ns units) and operation counts.
Bytes diskPerfBytes(uint64_t readBytes, uint64_t writeBytes, uint64_t idle, uint32_t reads,
                    uint32_t writes);

}  // namespace orv::win
