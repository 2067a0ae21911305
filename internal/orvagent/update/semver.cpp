#include "internal/orvagent/update/semver.h"
#include "internal/base/text.h"

#include <vector>

namespace orv::agent {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

// One numeric part at the front of s; it is removed from s.
std::optional<int64_t> takeNumber(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  if (n == 0 || n > 9 || (n > 1 && s[0] == '0')) return std::nullopt;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
  s.remove_prefix(n);
  return v;
}

bool takeChar(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t d = s.find('.');
    out.push_back(s.substr(0, d));
    if (d == std::string_view::npos) return out;
    s.remove_prefix(d + 1);
  }
}

int sign(int64_t d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

// Two digit strings of any length by value; equal values with different
// texts (leading zeros) fall back to the shorter text first, so that the
// order stays total.
int compareNumeric(std::string_view a, std::string_view b) {
  std::string_view x = a, y = b;
  while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
  while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  if (int c = x.compare(y)) return c < 0 ? -1 : 1;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

}  // namespace

std::optional<Semver> parseSemver(std::string_view s) {
  takeChar(s, 'v');
  Semver v;
  auto major = takeNumber(s);
  if (!major || !takeChar(s, '.')) return std::nullopt;
  auto minor = takeNumber(s);
  if (!minor || !takeChar(s, '.')) return std::nullopt;
  auto patch = takeNumber(s);
  if (!patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (takeChar(s, '-')) {
    size_t plus = s.find('+');
    v.pre = std::string(s.substr(0, plus));
    if (v.pre.empty()) return std::nullopt;
    s.remove_prefix(plus == std::string_view::npos ? s.size() : plus);
  }
  if (takeChar(s, '+')) {
    if (s.empty()) return std::nullopt;
    s = {};
  }
  if (!s.empty()) return std::nullopt;
  return v;
}

int compareSemver(const Semver& a, const Semver& b) {
  if (a.major != b.major) return sign(a.major - b.major);
  if (a.minor != b.minor) return sign(a.minor - b.minor);
  if (a.patch != b.patch) return sign(a.patch - b.patch);
  if (a.pre == b.pre) return 0;
  if (a.pre.empty()) return 1;
  if (b.pre.empty()) return -1;
  auto x = splitDots(a.pre), y = splitDots(b.pre);
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (x[i] == y[i]) continue;
    bool nx = allDigits(x[i]), ny = allDigits(y[i]);
    if (nx && ny) {
      if (int c = compareNumeric(x[i], y[i])) return c;
      continue;
    }
    if (nx != ny) return nx ? -1 : 1;
    return x[i] < y[i] ? -1 : 1;
  }
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return 0;
}

bool sameVersion(std::string_view a, std::string_view b) {
  a = trimSpace(a);
  b = trimSpace(b);
  auto va = parseSemver(a), vb = parseSemver(b);
  if (va && vb) return compareSemver(*va, *vb) == 0;
  if (!a.empty() && a.front() == 'v') a.remove_prefix(1);
  if (!b.empty() && b.front() == 'v') b.remove_prefix(1);
  return a == b;
}

}  // namespace orv::agent
