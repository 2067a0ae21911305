// SSH wire encoding (RFC 4251 section 5): a bounds-checked Reader over
// untrusted bytes and a Writer. A Reader get never advances on failure and
// never hands out partial data; finish() rejects leftovers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"

namespace orv::ssh {

using orv::Bytes;
using orv::ByteView;

class Reader {
 public:
  explicit Reader(ByteView data) : d_(data) {}

  [[nodiscard]] bool u8(uint8_t& v);
  [[nodiscard]] bool u32(uint32_t& v);
  [[nodiscard]] bool u64(uint64_t& v);
  [[nodiscard]] bool boolean(bool& v);
  // A string as a view into the underlying bytes.
  [[nodiscard]] bool string(ByteView& v);
  // A string copied out; with noNul, one holding a NUL byte is refused.
  [[nodiscard]] bool text(std::string& v, bool noNul = true);
  // A comma-separated name-list; empty names are refused.
  [[nodiscard]] bool nameList(std::vector<std::string>& v);
  // The same for lists that are only compared (KEXINIT): empty names are
  // skipped, as common servers do. More than maxNames names fail while
  // splitting, with tooMany set, before any of the rest is copied.
  [[nodiscard]] bool nameListLenient(std::vector<std::string>& v, size_t maxNames, bool& tooMany);
  // A non-negative mpint as its big-endian magnitude without leading zeros;
  // negative and non-minimal encodings are refused; maxBytes bounds the size.
  [[nodiscard]] bool mpint(ByteView& magnitude, size_t maxBytes = 2048);
  [[nodiscard]] bool raw(size_t n, ByteView& v);

  bool empty() const { return pos_ == d_.size(); }
  size_t remaining() const { return d_.size() - pos_; }
  ByteView rest() const { return d_.subspan(pos_); }
  size_t offset() const { return pos_; }
  // True when every byte was consumed.
  [[nodiscard]] bool finish() const { return empty(); }

 private:
  ByteView d_;
  size_t pos_ = 0;
};

class Writer {
 public:
  Writer() = default;
  explicit Writer(size_t reserve) { b_.reserve(reserve); }

  Writer& u8(uint8_t v);
  Writer& u32(uint32_t v);
  Writer& u64(uint64_t v);
  Writer& boolean(bool v);
  Writer& string(ByteView v);
  Writer& string(std::string_view v);
  Writer& nameList(const std::vector<std::string>& v);
  // An mpint from an unsigned big-endian magnitude (leading zeros dropped,
  // 0x00 added when the top bit is set).
  Writer& mpint(ByteView magnitude);
  Writer& raw(ByteView v);
  Writer& raw(std::string_view v);

  const Bytes& bytes() const { return b_; }
  Bytes take() { return std::move(b_); }
  size_t size() const { return b_.size(); }

 private:
  Bytes b_;
};

std::string joinNames(const std::vector<std::string>& v);
std::vector<std::string> splitNames(std::string_view s);

}  // namespace orv::ssh
