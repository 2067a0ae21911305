#include "internal/orvwin/layouts.h"

namespace orv::win {

void put32(Bytes& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}
void put64(Bytes& b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = uint8_t(v >> (8 * i));
}

Bytes memoryStatusBytes(uint64_t totalPhys, uint64_t availPhys) {
  Bytes b(64, 0);
  put32(b, 0, 64);
  put64(b, 8, totalPhys);
  put64(b, 16, availPhys);
  return b;
}

Bytes storageDescBytes(const std::string& vendor, const std::string& product,
                       const std::string& serial, bool removable, uint32_t busType) {
  Bytes b(40, 0);
  b[10] = removable ? 1 : 0;
  put32(b, 28, busType);
  auto add = [&](const std::string& s, size_t field) {
    if (s.empty()) return;
    put32(b, field, uint32_t(b.size()));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  };
  add(vendor, 12);
  add(product, 16);
  add(serial, 24);
  put32(b, 0, 40);
  put32(b, 4, uint32_t(b.size()));
  return b;
}

Bytes diskPerfBytes(uint64_t readBytes, uint64_t writeBytes, uint64_t idle, uint32_t reads,
                    uint32_t writes) {
  Bytes b(88, 0);
  put64(b, 0, readBytes);
  put64(b, 8, writeBytes);
  put64(b, 32, idle);
  put32(b, 40, reads);
  put32(b, 44, writes);
  return b;
}

}  // namespace orv::win
