// Plain ASCII text pieces that parsers of lines and settings share.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace orv {

// The C locale's white space: blank, tab, line feed, vertical tab, form
// feed and carriage return.
inline constexpr std::string_view kSpaceChars = " \t\n\v\f\r";

constexpr bool isSpace(char c) { return kSpaceChars.find(c) != std::string_view::npos; }
// A blank or a tab: what separates the fields of one line.
constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }

// s without the characters of chars at both ends.
std::string_view trimAny(std::string_view s, std::string_view chars);
// s without white space (isSpace) at both ends.
inline std::string_view trimSpace(std::string_view s) { return trimAny(s, kSpaceChars); }
// s without blanks and tabs at both ends.
inline std::string_view trimBlanks(std::string_view s) { return trimAny(s, " \t"); }

// The runs of non-white-space characters of s, in order.
std::vector<std::string_view> spaceFields(std::string_view s);

// Walks a text line by line, split at each line feed. The piece after the
// last line feed is a line too (an empty one when the text ends with a line
// feed), so a text of n line feeds has n + 1 lines. A line keeps any
// carriage return before its line feed.
//   LineWalker lines(text);
//   for (std::string_view line; lines.next(line);) ... lines.number() ...
class LineWalker {
 public:
  explicit LineWalker(std::string_view text) : text_(text) {}
  // The next line, false after the last one.
  bool next(std::string_view& line);
  // The number of the line next gave last, from 1.
  size_t number() const { return number_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t number_ = 0;
};

}  // namespace orv
