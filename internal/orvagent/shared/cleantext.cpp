#include "internal/orvagent/shared/cleantext.h"

#include "internal/base/bytes.h"

namespace orv::agent {

std::string cleanText(std::string_view text, size_t max) {
  std::string out;
  out.reserve(text.size() < max ? text.size() : max);
  // Bytes below 32 and 127 never occur inside a multi-byte UTF-8 sequence,
  // so dropping them byte by byte removes exactly those characters.
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127) continue;
    out += ch;
  }
  if (out.size() <= max) return out;

  // Find the character that holds the byte at position max: its lead byte
  // is at most 3 bytes before it. Shortening "until the rest is valid UTF-8"
  // would also eat into earlier invalid bytes and could empty the text;
  // only a character split by the cut is dropped.
  size_t start = max;
  while (start > 0 && max - start < 3 && (static_cast<unsigned char>(out[start]) & 0xc0) == 0x80)
    --start;
  size_t len = utf8SeqLen(out, start);
  if (len > 0 && start < max && start + len > max) {
    out.resize(start);
  } else {
    out.resize(max);
  }
  return out;
}

}  // namespace orv::agent
