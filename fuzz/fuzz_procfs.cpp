// The Linux texts behind the host build's figures (/proc/stat, meminfo,
// swaps, mounts, diskstats): any text parses without a read out of bounds
// or an overflow, and what comes out has the shape the readers expect.
// The first byte picks the parser; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/input.h"
#include "internal/base/bytes.h"
#include "internal/orvwin/posix/procfs.h"
#include "internal/orvwin/readers.h"

using namespace orv;
using namespace orv::win;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t pick = in.byte();
  std::string text = in.rest();
  switch (pick % 5) {
    case 0:
      (void)parseProcStat(text);
      break;
    case 1:
      if (parseMeminfo(text).size() < 64) __builtin_trap();
      break;
    case 2: {
      size_t cap = size_t(pick) * 4;
      SysInfoResult r = parseSwaps(text, cap);
      if (r.buf.size() > cap || r.returned != r.buf.size() || r.buf.size() % 24) __builtin_trap();
      (void)parsePagefiles(r.buf, 4096);
      break;
    }
    case 3: {
      auto table = driveTable(text);
      for (const auto& [letter, v] : table) {
        if (letter < 'C' || letter > 'Z') __builtin_trap();
        if ((letter == 'C') != (v.mount == "/")) __builtin_trap();
      }
      break;
    }
    default: {
      auto b = parseDiskstats(text, "sda", double(pick));
      if (b && b->size() < 64) __builtin_trap();
      break;
    }
  }
  return 0;
}
