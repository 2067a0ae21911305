/*
 * Cleans and shortens text for the report, converts UTF-16 and formats durations. fromUtf16 can
 * put out a byte that is invalid in UTF-8, which clip then turns into "?", so converted text
 * should pass through clip before use as UTF-8. The functions share no state.
 */
#include "internal/orvwin/text.h"

#include "internal/base/bytes.h"
#include "internal/base/text.h"

namespace orv::win {

std::string clip(std::string_view s, size_t max) {
  std::string out;
  out.reserve(s.size() < max + 8 ? s.size() : max + 8);
  bool inBad = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SeqLen(s, i);
    if (n == 0) {
      // inBad lasts until the next valid character, so a run such as ff fe fd adds a single "?".
      if (!inBad) out += '?';
      inBad = true;
      ++i;
      continue;
    }
    inBad = false;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (n == 1 && (c < 0x20 || c == 0x7f)) {
      out += ' ';
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  // Trimmed before the length check, so that outer blanks use up none of max.
  std::string_view t = trimSpace(out);
  if (t.size() > max) {
    // Everything left is valid UTF-8: back off over continuation bytes.
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
    t = trimSpace(t.substr(0, cut));
  }
  return std::string(t);
}

std::string_view utf8Tail(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // With "ab", a euro sign and "cd", max 4 starts at byte 3, inside the euro sign, and moves on to
  // byte 5.
  size_t start = s.size() - max;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}

std::string fromUtf16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 10000 + F400 + 200 = 1F600 in hex.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out += '\xff';
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string fmtDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  int64_t h = seconds / 3600, m = seconds / 60 % 60, sec = seconds % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  // Zero minutes are shown after hours: 3605 gives "1h0m5s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(sec) + "s";
  return out;
}

}  // namespace orv::win
