// Byte buffers and the standard base64 forms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView asBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view asText(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Standard base64 (RFC 4648 alphabet with + and /); pad adds the "=" signs.
std::string base64Encode(ByteView data, bool pad = true);
// Strict decoding of padded standard base64: no blanks, no missing or extra
// padding, no non-zero trailing bits. nullopt on any fault.
std::optional<Bytes> base64Decode(std::string_view text);

// Length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII), or 0
// when the bytes there are not valid UTF-8 (overlong, surrogate, cut short).
size_t utf8SeqLen(std::string_view s, size_t i);
// Whether all of s is valid UTF-8.
bool isValidUtf8(std::string_view s);

// The code point of the valid sequence of length len at s[i].
uint32_t utf8Decode(std::string_view s, size_t i, size_t len);

// Whether a code point shows as a visible character. Controls (C0, C1),
// separators other than the ASCII blank (line and paragraph separators,
// no-break and typographic spaces), invisible format characters (bidi
// overrides, zero-width marks, the byte order mark), private-use code points
// and noncharacters do not: logs escape them so that a client's text cannot
// hide or reorder what a record says.
bool isPrintableRune(uint32_t cp);

// Wipes a buffer so that the compiler cannot drop the stores.
void secureWipe(void* p, size_t n);

// Appends without leaving copies behind: when out must grow, its old block is
// wiped before it is freed (key files and secrets pass through such buffers).
void appendWiping(Bytes& out, const uint8_t* p, size_t n);

}  // namespace orv
