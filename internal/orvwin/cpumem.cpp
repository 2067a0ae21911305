/*
 * Reads processor times and memory sizes from the platform and turns the raw records into report
 * values. The little-endian helpers check their bounds, so the parsers can take offsets from the
 * data. A failed main query fails its section, while a failed page file query only leaves swap
 * unset.
 */
#include <algorithm>

#include "internal/orvwin/readers.h"

namespace orv::win {

// Out of range reads give 0. The first test keeps the subtraction from wrapping around.
uint32_t le32(ByteView b, size_t off) {
  if (off > b.size() || b.size() - off < 4) return 0;
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
         uint32_t(b[off + 3]) << 24;
}

uint64_t le64(ByteView b, size_t off) {
  if (off > b.size() || b.size() - off < 8) return 0;
  return uint64_t(le32(b, off)) | uint64_t(le32(b, off + 4)) << 32;
}

Result<proto::CPU> readCPU(Platform& p) {
  auto t = p.systemTimes();
  if (!t) return fail("GetSystemTimes: " + t.error().text);
  proto::CPU c;
  c.Cores = p.activeProcessorCount();
  // From 100 ns units to 10 ms ticks: 3,000,000 become 30.
  c.User = t->user / 100000;
  // Kernel time includes idle time; the comparison prevents unsigned wraparound.
  c.System = t->kernel > t->idle ? (t->kernel - t->idle) / 100000 : 0;
  c.Idle = t->idle / 100000;
  return c;
}

PageFiles parsePagefiles(ByteView buf, uint64_t pageSize) {
  PageFiles r;
  size_t off = 0;
  // The bound ends overlong chains.
  for (int n = 0; n < 64; ++n) {
    if (off > buf.size() || buf.size() - off < 16) break;
    uint64_t size = le32(buf, off + 4);
    uint64_t inUse = le32(buf, off + 8);
    r.total += size * pageSize;
    r.used += std::min(inUse, size) * pageSize;
    uint32_t next = le32(buf, off);
    r.ok = true;
    if (next == 0 || next > buf.size()) break;
    off += next;
  }
  return r;
}

Result<proto::Mem> readMem(Platform& p) {
  auto ms = p.memoryStatus();
  if (!ms) return fail("GlobalMemoryStatusEx: " + ms.error().text);
  if (ms->size() < 24) return fail("GlobalMemoryStatusEx: short record");
  proto::Mem m;
  uint64_t total = le64(*ms, 8), avail = le64(*ms, 16);
  m.Total = total;
  m.Available = std::min(avail, total);
  constexpr size_t kBuf = 4096;
  auto pf = p.pageFileInformation(kBuf);
  if (pf) {
    // The returned length may exceed the buffer.
    size_t n = std::min<size_t>({pf->returned, kBuf, pf->buf.size()});
    PageFiles r = parsePagefiles(ByteView(pf->buf.data(), n), 4096);
    if (r.ok) {
      m.SwapTotal = r.total;
      m.SwapFree = r.total - r.used;
    }
  }
  return m;
}

}  // namespace orv::win
