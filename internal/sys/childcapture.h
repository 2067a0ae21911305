// Where a child's captured output goes: up to cap bytes into buf, and cut
// set once more came than that. Shared by the platforms' child code.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "internal/base/bytes.h"

namespace orv::sys {

struct Capture {
  Bytes* buf = nullptr;
  bool* cut = nullptr;
  size_t cap = 0;

  void keep(const uint8_t* data, size_t n) const {
    size_t room = buf->size() < cap ? cap - buf->size() : 0;
    size_t take = std::min(room, n);
    buf->insert(buf->end(), data, data + take);
    if (take < n) *cut = true;
  }
};

}  // namespace orv::sys
