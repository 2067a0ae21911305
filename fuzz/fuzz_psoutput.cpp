// What the PowerShell scripts print (storage with its RAID part, updates)
// and what a local check prints (its bytes in UTF-8 or the OEM code page):
// any output is read without a crash, and what the readers keep is bounded.
// The first byte picks the reader; the rest is the output.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/input.h"
#include "internal/orvagent/local/localformat.h"
#include "internal/orvagent/local/localproc.h"
#include "internal/orvwin/slowsources.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t pick = in.byte();
  std::string text = in.rest();
  ByteView out = asBytes(text);
  switch (pick % 3) {
    case 0: {
      auto r = win::ParseStorage(out);
      if (r && r->vdisks < 0) __builtin_trap();
      break;
    }
    case 1: {
      (void)win::ParseUpdates(
          out, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
      break;
    }
    case 2: {
      // As the runner takes it: possibly cut, decoded, then parsed. Output
      // in UTF-8 is never converted.
      bool cut = pick & 0x80;
      Bytes dec = agent::decodeOutput(out, cut);
      std::string_view tested = text;
      if (cut) tested = tested.substr(0, tested.rfind('\n') + 1);
      if (isValidUtf8(tested) && dec != Bytes(out.begin(), out.end())) __builtin_trap();
      (void)agent::ParseLocal(asText(dec), "fuzz.exe");
      break;
    }
  }
  return 0;
}
