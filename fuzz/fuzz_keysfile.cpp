// The keys file: options, from= lists and the address checks against them.
// The first byte picks the family of the address to check, the next 4 or 16
// bytes are the address, the rest is the file.
#include <array>
#include <cstddef>
#include <cstdint>

#include "internal/orvagent/keys/keysfile.h"

using namespace orv;
using namespace orv::agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool v6 = data[0] & 1;
  size_t alen = v6 ? 16 : 4;
  if (size < 1 + alen) return 0;
  IPAddr addr;
  if (v6) {
    std::array<uint8_t, 16> b;
    for (size_t i = 0; i < 16; ++i) b[i] = data[1 + i];
    addr = IPAddr::v6(b, (data[0] & 2) ? "eth0" : "");
  } else {
    addr = IPAddr::v4(data[1], data[2], data[3], data[4]);
  }
  ByteView file(data + 1 + alen, size - 1 - alen);
  InterfaceIndexFn ifIndex = [](std::string_view name) -> std::optional<uint32_t> {
    if (name == "eth0") return 2;
    return std::nullopt;
  };

  ParsedKeys lenient = parseKeys(file, false);
  ParsedKeys strict = parseKeys(file, true);
  // A file the strict reading takes whole reads the same leniently.
  if (!strict.err && (lenient.err || lenient.entries.size() != strict.entries.size()))
    __builtin_trap();
  for (const KeyEntry& e : lenient.entries) {
    if (!e.from) continue;
    for (const auto& p : *e.from)
      if (checkFromPattern(p)) __builtin_trap();  // parsing let a bad pattern through
    (void)fromAllows(*e.from, addr, ifIndex);
  }
  return 0;
}
