/*
 * Encodes and decodes the primitive types of the SSH wire format. Composite reads build on simpler
 * ones: a string starts with a 32-bit length, and text, name-lists and multiple-precision integers
 * start from a string. One that fails after its inner read succeeded puts the position back to
 * where it began, and the decoded value is assigned only once the checks have passed. Writes
 * append to one growing buffer and return the writer, so calls can be chained.
 */
#include "internal/ssh/wire.h"

#include <cstring>

namespace orv::ssh {

bool Reader::u8(uint8_t& v) {
  if (remaining() < 1) return false;
  v = d_[pos_++];
  return true;
}

bool Reader::u32(uint32_t& v) {
  if (remaining() < 4) return false;
  // Each byte is widened to unsigned 32 bits first; otherwise it would be promoted to a signed int
  // and the shift by 24 could reach the sign bit. 00 00 01 02 gives 258.
  v = (uint32_t(d_[pos_]) << 24) | (uint32_t(d_[pos_ + 1]) << 16) | (uint32_t(d_[pos_ + 2]) << 8) |
      uint32_t(d_[pos_ + 3]);
  pos_ += 4;
  return true;
}

bool Reader::u64(uint64_t& v) {
  if (remaining() < 8) return false;
  uint64_t x = 0;
  for (int i = 0; i < 8; ++i) x = (x << 8) | d_[pos_ + i];
  v = x;
  pos_ += 8;
  return true;
}

bool Reader::boolean(bool& v) {
  uint8_t b;
  if (!u8(b)) return false;
  v = b != 0;
  return true;
}

bool Reader::string(ByteView& v) {
  size_t save = pos_;
  uint32_t n;
  if (!u32(n)) return false;
  // Compared with what is left rather than added to the position, so a huge length cannot wrap
  // around. The four length bytes are already consumed here, hence the reset.
  if (n > remaining()) {
    pos_ = save;
    return false;
  }
  // No copy is made: the view is valid only as long as the bytes the Reader was built on.
  v = d_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool Reader::text(std::string& v, bool noNul) {
  size_t save = pos_;
  ByteView b;
  if (!string(b)) return false;
  if (noNul && std::memchr(b.data(), 0, b.size()) != nullptr) {
    pos_ = save;
    return false;
  }
  v.assign(reinterpret_cast<const char*>(b.data()), b.size());
  return true;
}

namespace {

// Splits s at commas; false at an empty name unless skipEmpty, or at the
// name after maxNames (tooMany then).
bool splitList(std::string_view s, bool skipEmpty, size_t maxNames, std::vector<std::string>& out,
               bool& tooMany) {
  tooMany = false;
  // An empty string is a list of no names, not a list with one empty name.
  if (s.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    std::string_view name =
        s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (name.empty()) {
      if (!skipEmpty) return false;
    } else {
      // Checked before the copy, and skipped empty names do not count: "a,b,c" with a limit of 2
      // copies a and b, then fails at c.
      if (out.size() == maxNames) {
        tooMany = true;
        return false;
      }
      out.emplace_back(name);
    }
    if (comma == std::string_view::npos) return true;
    // After a trailing comma start equals the size, so the next round sees an empty name: "a,"
    // fails in the strict form and gives one name in the lenient one.
    start = comma + 1;
  }
}

}  // namespace

bool Reader::nameList(std::vector<std::string>& v) {
  bool tooMany;
  size_t save = pos_;
  std::string s;
  if (!text(s)) return false;
  std::vector<std::string> out;
  if (!splitList(s, false, SIZE_MAX, out, tooMany)) {
    pos_ = save;
    return false;
  }
  v = std::move(out);
  return true;
}

bool Reader::nameListLenient(std::vector<std::string>& v, size_t maxNames, bool& tooMany) {
  tooMany = false;
  size_t save = pos_;
  ByteView b;
  if (!string(b)) return false;
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  std::vector<std::string> out;
  if (s.find('\0') != std::string_view::npos || !splitList(s, true, maxNames, out, tooMany)) {
    pos_ = save;
    return false;
  }
  v = std::move(out);
  return true;
}

bool Reader::mpint(ByteView& magnitude, size_t maxBytes) {
  size_t save = pos_;
  ByteView b;
  if (!string(b)) return false;
  auto bad = [&] {
    pos_ = save;
    return false;
  };
  if (b.empty()) {
    magnitude = b;
    return true;
  }
  if (b[0] & 0x80) return bad();  // negative
  if (b[0] == 0) {
    // A leading zero is only allowed in front of a set top bit.
    if (b.size() == 1 || !(b[1] & 0x80)) return bad();
    b = b.subspan(1);
  }
  // Measured without the sign byte, so 00 80 counts as one byte.
  if (b.size() > maxBytes) return bad();
  magnitude = b;
  return true;
}

bool Reader::raw(size_t n, ByteView& v) {
  if (remaining() < n) return false;
  v = d_.subspan(pos_, n);
  pos_ += n;
  return true;
}

Writer& Writer::u8(uint8_t v) {
  b_.push_back(v);
  return *this;
}

Writer& Writer::u32(uint32_t v) {
  uint8_t t[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  b_.insert(b_.end(), t, t + 4);
  return *this;
}

Writer& Writer::u64(uint64_t v) {
  for (int i = 7; i >= 0; --i) b_.push_back(uint8_t(v >> (8 * i)));
  return *this;
}

Writer& Writer::boolean(bool v) { return u8(v ? 1 : 0); }

Writer& Writer::string(ByteView v) {
  u32(static_cast<uint32_t>(v.size()));
  b_.insert(b_.end(), v.begin(), v.end());
  return *this;
}

Writer& Writer::string(std::string_view v) { return string(asBytes(v)); }

Writer& Writer::nameList(const std::vector<std::string>& v) { return string(joinNames(v)); }

Writer& Writer::mpint(ByteView m) {
  // Zeros are stripped before the pad is decided: 00 7f is written as length 1 and 7f, 80 as
  // length 2 and 00 80, and input of zeros only as length 0.
  size_t i = 0;
  while (i < m.size() && m[i] == 0) ++i;
  m = m.subspan(i);
  bool pad = !m.empty() && (m[0] & 0x80);
  u32(static_cast<uint32_t>(m.size() + (pad ? 1 : 0)));
  if (pad) b_.push_back(0);
  b_.insert(b_.end(), m.begin(), m.end());
  return *this;
}

Writer& Writer::raw(ByteView v) {
  b_.insert(b_.end(), v.begin(), v.end());
  return *this;
}

Writer& Writer::raw(std::string_view v) { return raw(asBytes(v)); }

std::string joinNames(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ',';
    s += v[i];
  }
  return s;
}

// Unlike splitList() in its strict or lenient form, this keeps empty names: "a,,b" gives three
// entries. Only an entirely empty input gives none.
std::vector<std::string> splitNames(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    out.emplace_back(
        s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace orv::ssh
