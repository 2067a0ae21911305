// Text cleaning of outside texts (local check names and texts, product
// names): the result fits the bound, holds no control character, keeps the
// input's bytes in order, and valid UTF-8 stays valid.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/input.h"
#include "internal/orvagent/shared/cleantext.h"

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

// Whether sub is s with some bytes left out.
bool subsequence(std::string_view sub, std::string_view s) {
  size_t j = 0;
  for (size_t i = 0; i < s.size() && j < sub.size(); ++i)
    if (s[i] == sub[j]) ++j;
  return j == sub.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::fuzz::Input in(data, size);
  size_t max = in.byte();
  if (max == 255) max = 100000;  // no cut
  std::string text = in.rest();
  std::string out = orv::agent::cleanText(text, max);
  if (out.size() > max) __builtin_trap();
  for (unsigned char c : out)
    if (c < 32 || c == 127) __builtin_trap();
  if (!subsequence(out, text)) __builtin_trap();
  if (validUtf8(text) && !validUtf8(out)) __builtin_trap();
  // Cleaning what is clean changes nothing.
  if (orv::agent::cleanText(out, max) != out) __builtin_trap();
  return 0;
}
