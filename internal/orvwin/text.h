// Text rules shared by the collector's readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orv::win {

// Longest text the collector puts into a report.
inline constexpr size_t kClipMax = 300;

// The cleaning rule for every text that leaves the collector: each run of
// invalid UTF-8 becomes one "?", control characters become blanks, white
// space is trimmed, and the text is cut to at most max bytes at a character
// boundary (then trimmed again).
std::string clip(std::string_view s, size_t max = kClipMax);

// The last bytes of s, at most max of them, starting at a character
// boundary (s must be valid UTF-8 for the result to be).
std::string_view utf8Tail(std::string_view s, size_t max);

// UTF-16 to UTF-8. An unpaired surrogate becomes an invalid byte (0xFF), so
// that clip shows it as "?".
std::string fromUtf16(std::u16string_view s);

// A duration in whole seconds as "5s", "1m15s", "1h0m5s".
std::string fmtDuration(int64_t seconds);

}  // namespace orv::win
