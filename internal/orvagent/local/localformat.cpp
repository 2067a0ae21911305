/*
 * Turns the output of a local check script into check results, line by line. ParseLocal cuts the
 * lines, repairs their UTF-8 and passes over blank, header and comment lines; parseLocalLine
 * splits the rest into state, name, metrics and text, and parseMetric and parseNum read the
 * numbers. A malformed part makes its whole line unreadable, which is counted and does not stop
 * the lines after it. The helpers hand around views into the line's buffer, so names and texts
 * that are kept must be copied out before the next line.
 */
#include "internal/orvagent/local/localformat.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "internal/base/bytes.h"
#include "internal/base/text.h"
#include "internal/orvagent/shared/cleantext.h"

namespace orv::agent {

namespace {

constexpr size_t kMaxLines = 1000;
// Metrics past this number are dropped without being read, and the line stays valid.
constexpr size_t kMaxMetrics = 32;
constexpr size_t kMaxName = 200;
constexpr size_t kMaxText = 2000;
// In bytes, measured before cleaning: a longer metric name makes the line unreadable, whereas a
// service name is just handed to cleanText with its limit.
constexpr size_t kMaxMetricName = 100;

// Unicode white space as the trimming of lines and texts sees it.
bool isSpaceRune(uint32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
  }
  return cp >= 0x2000 && cp <= 0x200A;
}

// Letters of the scripts units are written in: Latin, Greek, Cyrillic,
// Armenian, Hebrew, Arabic, the letter-like symbols (ohm, kelvin,
// angstrom), the East Asian syllabaries and ideographs.
bool isLetterRune(uint32_t cp) {
  if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z')) return true;
  // Digits, signs and dots end here as non-letters, which stops parseNum from eating the number
  // along with its unit.
  if (cp < 0x80) return false;
  if (cp == 0xAA || cp == 0xB5 || cp == 0xBA) return true;
  if ((cp >= 0xC0 && cp <= 0xD6) || (cp >= 0xD8 && cp <= 0xF6) || (cp >= 0xF8 && cp <= 0x2AF))
    return true;
  if ((cp >= 0x370 && cp <= 0x373) || cp == 0x376 || cp == 0x377 || (cp >= 0x37B && cp <= 0x37D) ||
      cp == 0x37F || cp == 0x386 ||
      (cp >= 0x388 && cp <= 0x3FF && cp != 0x38B && cp != 0x38D && cp != 0x3A2 && cp != 0x3F6))
    return true;
  if ((cp >= 0x400 && cp <= 0x481) || (cp >= 0x48A && cp <= 0x52F)) return true;
  if ((cp >= 0x531 && cp <= 0x556) || (cp >= 0x560 && cp <= 0x588)) return true;
  if ((cp >= 0x5D0 && cp <= 0x5EA) || (cp >= 0x5EF && cp <= 0x5F2)) return true;
  if ((cp >= 0x620 && cp <= 0x64A) || (cp >= 0x671 && cp <= 0x6D3)) return true;
  if ((cp >= 0x1E00 && cp <= 0x1FFF)) return true;
  if (cp == 0x2126 || cp == 0x212A || cp == 0x212B) return true;
  if ((cp >= 0x3041 && cp <= 0x3096) || (cp >= 0x30A1 && cp <= 0x30FA)) return true;
  if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7A3)) return true;
  return false;
}

// The code point that ends at s[end-1] (valid UTF-8), and its length.
bool lastRune(std::string_view s, size_t end, uint32_t& cp, size_t& len) {
  // Steps back one to four bytes until a sequence starts that reaches exactly to the end. For the
  // micro sign, C2 B5, the byte B5 alone starts no sequence, so the second try finds it.
  for (size_t l = 1; l <= 4 && l <= end; ++l) {
    size_t i = end - l;
    if (utf8SeqLen(s, i) == l) {
      cp = utf8Decode(s, i, l);
      len = l;
      return true;
    }
  }
  return false;
}

std::string_view trimUnicodeSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t l = utf8SeqLen(s, b);
    if (l == 0 || !isSpaceRune(utf8Decode(s, b, l))) break;
    b += l;
  }
  size_t e = s.size();
  uint32_t cp;
  size_t l;
  while (e > b && lastRune(s, e, cp, l) && isSpaceRune(cp)) e -= l;
  return s.substr(b, e - b);
}

std::string_view skipBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  return s.substr(i);
}

bool allIn(std::string_view s, bool (*ok)(char)) {
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// digits [. digits] or . digits, then the exponent; all parts by class.
bool mantissaExp(std::string_view s, bool (*digit)(char), char e1, char e2, bool expNeeded) {
  size_t i = 0, intDigits = 0, fracDigits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++fracDigits;
  }
  // One digit on either side of the dot is enough: 5. and .5 pass, a lone dot does not.
  if (intDigits + fracDigits == 0) return false;
  if (i == s.size()) return !expNeeded;
  if (s[i] != e1 && s[i] != e2) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view exp = s.substr(i);
  // The exponent has decimal digits even after a hexadecimal mantissa. The test for empty is
  // needed because allIn accepts an empty text.
  return !exp.empty() && allIn(exp, isDigit);
}

// Checked ahead of strtod, which would also take words such as inf and nan. A hexadecimal number
// must have its exponent: 0x1p4 is 16, while 0x10 is refused.
bool floatSyntax(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    return mantissaExp(s.substr(2), isHex, 'p', 'P', true);
  return mantissaExp(s, isDigit, 'e', 'E', false);
}

}  // namespace

std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  for (size_t i = 0; i < s.size();) {
    size_t l = utf8SeqLen(s, i);
    if (l == 0) {
      // A run of bad bytes gives one replacement character, not one per byte.
      if (!inBad) out += "\xEF\xBF\xBD";
      inBad = true;
      ++i;
      continue;
    }
    inBad = false;
    out.append(s.substr(i, l));
    i += l;
  }
  return out;
}

// Only one blank behind the field is taken off, so rest may begin with more of them, and callers
// skip those.
Cut cutField(std::string_view text) {
  text = skipBlanks(text);
  for (size_t i = 0; i < text.size(); ++i)
    if (isBlank(text[i])) return {text.substr(0, i), text.substr(i + 1), true};
  return {text, {}, false};
}

// Three outcomes: nullopt for malformed text, an empty inner value when there is no number
// (nothing at all, or just MB), else the number. Units are stripped from the end, so 12MB/s gives
// 12; a blank stops the stripping, so "5 ms" is malformed.
std::optional<std::optional<double>> parseNum(std::string_view text) {
  std::string_view s = trimUnicodeSpace(text);
  // Units after the number: letters of any script, "%" and "/".
  for (;;) {
    uint32_t cp;
    size_t l;
    if (s.empty() || !lastRune(s, s.size(), cp, l)) break;
    if (cp != '%' && cp != '/' && !isLetterRune(cp)) break;
    s.remove_suffix(l);
  }
  if (s.empty()) return std::optional<double>();
  if (!floatSyntax(s)) return std::nullopt;
  std::string z(s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(z.c_str(), &end);
  if (end != z.c_str() + z.size()) return std::nullopt;
  // An overflowing number comes back as infinity and is refused, like a finite one beyond 1e300.
  if (!std::isfinite(v) || v > 1e300 || v < -1e300) return std::nullopt;
  return std::optional<double>(v);
}

// Reads name=value;warn;crit;min;max, where the parts after the value may be missing or empty.
// temp=21C;10:30;5:40 gives the value 21, warning levels 10 and 30, and critical levels 5 and 40.
std::optional<ParsedMetric> parseMetric(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = text.substr(0, eq);
  if (name.empty() || name.size() > kMaxMetricName) return std::nullopt;
  ParsedMetric pm;
  pm.metric.Name = cleanText(name, kMaxMetricName);

  std::vector<std::string_view> parts;
  std::string_view rest = text.substr(eq + 1);
  for (;;) {
    auto semi = rest.find(';');
    parts.push_back(rest.substr(0, semi));
    if (semi == std::string_view::npos) break;
    // Even an empty sixth part is refused: a=1;;;; has five parts and passes, one more semicolon
    // does not.
    if (parts.size() == 5) return std::nullopt;  // a sixth part follows
    rest = rest.substr(semi + 1);
  }
  auto value = parseNum(parts[0]);
  // The value must hold a number, so a=MB is refused, while empty levels just stay unset.
  if (!value || !*value) return std::nullopt;
  pm.metric.Value = **value;

  // A lone number is the upper level. With a colon either side may be empty: "10:" sets only the
  // lower level, ":30" only the upper.
  auto range = [&](std::string_view p, std::optional<double>& upper,
                   std::optional<double>& lower) -> bool {
    auto colon = p.find(':');
    if (colon == std::string_view::npos) {
      auto v = parseNum(p);
      if (!v) return false;
      upper = *v;
      return true;
    }
    auto lo = parseNum(p.substr(0, colon));
    auto hi = parseNum(p.substr(colon + 1));
    if (!lo || !hi) return false;
    lower = *lo;
    upper = *hi;
    return true;
  };
  auto single = [&](std::string_view p, std::optional<double>& out) -> bool {
    if (p.find(':') != std::string_view::npos) return false;
    auto v = parseNum(p);
    if (!v) return false;
    out = *v;
    return true;
  };
  if (parts.size() > 1 && !range(parts[1], pm.metric.Warn, pm.low.warn)) return std::nullopt;
  if (parts.size() > 2 && !range(parts[2], pm.metric.Crit, pm.low.crit)) return std::nullopt;
  if (parts.size() > 3 && !single(parts[3], pm.metric.Min)) return std::nullopt;
  if (parts.size() > 4 && !single(parts[4], pm.metric.Max)) return std::nullopt;
  return pm;
}

namespace {

// The service name, plain or in double quotes, and what follows it.
std::optional<Cut> cutName(std::string_view rest) {
  if (rest.empty() || rest[0] != '"') {
    Cut n = cutField(rest);
    if (!n.found) return std::nullopt;
    return n;
  }
  auto close = rest.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  Cut n{rest.substr(1, close - 1), rest.substr(close + 1), true};
  if (!n.rest.empty() && !isBlank(n.rest[0])) return std::nullopt;
  return n;
}

// The "|"-separated metrics ("-" for none), at most kMaxMetrics of them;
// nullopt when one is malformed.
std::optional<std::vector<ParsedMetric>> parseMetrics(std::string_view metrics) {
  std::vector<ParsedMetric> out;
  if (metrics == "-") return out;
  while (out.size() < kMaxMetrics) {
    auto bar = metrics.find('|');
    auto pm = parseMetric(metrics.substr(0, bar));
    if (!pm) return std::nullopt;
    out.push_back(*pm);
    if (bar == std::string_view::npos) break;
    metrics = metrics.substr(bar + 1);
  }
  return out;
}

// The state of a "P" line: the worst any metric's levels give.
int computedState(const std::vector<ParsedMetric>& metrics) {
  int state = 0;
  for (const auto& [mt, lo] : metrics) {
    // The upper level itself is already bad, the lower one still good: with 10:30, a value of 30
    // raises the state and 10 does not. Critical returns at once, being the worst; a warning goes
    // on, as a later metric may be critical.
    if ((mt.Crit && mt.Value >= *mt.Crit) || (lo.crit && mt.Value < *lo.crit)) return 2;
    if ((mt.Warn && mt.Value >= *mt.Warn) || (lo.warn && mt.Value < *lo.warn)) state = 1;
  }
  return state;
}

}  // namespace

std::optional<proto::LocalCheck> parseLocalLine(std::string_view line) {
  proto::LocalCheck c;
  Cut st = cutField(line);
  // The state is a single character with a blank after it: 0 to 3, or P to have it worked out from
  // the levels.
  if (!st.found || st.field.size() != 1) return std::nullopt;
  char sc = st.field[0];
  bool computed = sc == 'P';
  if (!computed && (sc < '0' || sc > '3')) return std::nullopt;
  if (!computed) c.State = sc - '0';

  auto name = cutName(skipBlanks(st.rest));
  if (!name) return std::nullopt;
  c.Name = cleanText(name->field, kMaxName);
  if (c.Name.empty()) return std::nullopt;

  Cut m = cutField(skipBlanks(name->rest));
  std::string_view metrics = m.field;
  // No blank after the metrics means there is no text, which is allowed; an empty field means
  // nothing followed the name, which is not.
  if (m.found) {
    c.Text = cleanText(trimUnicodeSpace(m.rest), kMaxText);
  } else {
    metrics = trimUnicodeSpace(m.field);
    if (metrics.empty()) return std::nullopt;
  }
  auto parsed = parseMetrics(metrics);
  if (!parsed) return std::nullopt;
  for (const ParsedMetric& pm : *parsed) c.Metrics.push_back(pm.metric);
  // The lower levels are not copied into the result, so the state is worked out here while they
  // are still at hand. A state given as a digit stands, whatever the levels say.
  if (computed) c.State = computedState(*parsed);
  return c;
}

LocalParse ParseLocal(std::string_view output, const std::string& script) {
  LocalParse p;
  size_t lines = 0;
  while (!output.empty()) {
    auto lf = output.find('\n');
    std::string_view raw = output.substr(0, lf);
    output = lf == std::string_view::npos ? std::string_view() : output.substr(lf + 1);
    if (lf != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (++lines > kMaxLines) {
      ++p.unreadable;
      break;
    }
    // The trimmed line and the views cut from it point into this string, so it must live to the
    // end of the pass.
    std::string valid = validUtf8(raw);
    std::string_view line = trimUnicodeSpace(valid);
    if (line.empty() || line.starts_with("<<<") || line.starts_with("#")) continue;
    auto c = parseLocalLine(line);
    if (!c) {
      ++p.unreadable;
      continue;
    }
    c->Script = script;
    p.checks.push_back(std::move(*c));
  }
  return p;
}

}  // namespace orv::agent
