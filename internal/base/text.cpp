#include "internal/base/text.h"

namespace orv {

std::string_view trimAny(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return s.substr(s.size());
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

std::vector<std::string_view> spaceFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !isSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool LineWalker::next(std::string_view& line) {
  if (pos_ > text_.size()) return false;
  size_t lf = text_.find('\n', pos_);
  size_t end = lf == std::string_view::npos ? text_.size() : lf;
  line = text_.substr(pos_, end - pos_);
  pos_ = end + 1;
  ++number_;
  return true;
}

}  // namespace orv
