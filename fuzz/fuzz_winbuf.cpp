// The collector's parsers of Windows buffers (page file records, storage
// device descriptors, REG_MULTI_SZ values, MAC addresses, UTF-16 texts) and
// the clip rule every report text passes: no read outside the buffer, and
// texts that leave the collector are bounded, valid UTF-8 without controls.
// The first byte picks the parser; the rest is the buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/input.h"
#include "internal/base/bytes.h"
#include "internal/orvwin/layouts.h"
#include "internal/orvwin/readers.h"
#include "internal/orvwin/text.h"

using namespace orv;
using namespace orv::win;

namespace {

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    static const uint32_t minOf[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minOf[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// What clip promises of a text that goes into a report.
void reportText(std::string_view s, size_t max) {
  if (s.size() > max || !validUtf8(s)) __builtin_trap();
  for (unsigned char c : s)
    if (c < 32 || c == 127) __builtin_trap();
  if (!s.empty() && (s.front() == ' ' || s.back() == ' ')) __builtin_trap();
}

std::u16string utf16Of(std::string_view b) {
  std::u16string s;
  for (size_t i = 0; i + 1 < b.size(); i += 2)
    s += char16_t(uint8_t(b[i]) | uint16_t(uint8_t(b[i + 1])) << 8);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t pick = in.byte();
  std::string buf = in.rest();
  ByteView b = asBytes(buf);
  switch (pick % 6) {
    case 0: {
      PageFiles p = parsePagefiles(b, 4096);
      (void)p;
      break;
    }
    case 1: {
      if (auto d = parseStorageDesc(b)) {
        (void)storageModel(d->vendor, d->product);
        reportText(clip(d->serial), kClipMax);
      }
      // The layout the Linux platform builds reads back.
      std::string_view bv(buf);
      std::string v = clip(bv.substr(0, 8)),
                  pr = clip(bv.substr(std::min<size_t>(8, bv.size()), 16));
      if (v.find('\0') == std::string::npos && pr.find('\0') == std::string::npos) {
        auto d = parseStorageDesc(storageDescBytes(v, pr, "", pick & 0x80, 7));
        if (!d || d->vendor != v || d->product != pr || d->busType != 7 ||
            d->removable != bool(pick & 0x80))
          __builtin_trap();
      }
      break;
    }
    case 2:
      for (const std::string& s : parseMultiString(b)) (void)pendingRenames({s, s});
      (void)pendingRenames(parseMultiString(b));
      break;
    case 3: {
      std::string mac = macString(b);
      for (char c : mac)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
              c == ':' || c == '-'))
          __builtin_trap();
      break;
    }
    case 4: {
      std::string u8 = fromUtf16(utf16Of(buf));
      reportText(clip(u8), kClipMax);
      size_t max = pick >> 3;
      reportText(clip(u8, max), max);
      break;
    }
    default: {
      size_t max = pick >> 3;
      std::string c = clip(buf, max);
      reportText(c, max);
      if (clip(c, max) != c) __builtin_trap();
      if (validUtf8(buf)) {
        std::string_view t = utf8Tail(buf, max);
        if (t.size() > max || !validUtf8(t) || !buf.ends_with(t)) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
