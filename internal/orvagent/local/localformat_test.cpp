/*
 * Pins down the grammar of local check output with GoogleTest, from a single field up to a
 * script's whole output. Most rules sit in one table of lines fed to parseLocalLine. Length
 * limits, metric names and cutField get direct calls, and ParseLocal runs on text of several lines
 * to show what it skips, counts and drops. The tests share no state and touch no files, so they
 * can run in any order.
 */
#include "internal/orvagent/local/localformat.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orv::agent {
namespace {

using proto::LocalCheck;
using proto::Metric;
using O = std::optional<double>;

// One row of the table in Lines. When ok is false the line must be refused and the fields after it
// are not looked at, so such rows leave them out.
struct LineCase {
  const char* line;
  bool ok;
  int64_t state = 0;
  std::string name = "";
  std::string text = "";
  std::vector<Metric> metrics = {};
};

// Turns values into text so that one comparison covers a metric's name and its five numbers. An
// absent bound shows as null and so differs from 0. std::to_string writes six decimals, so two
// values that differ by less can look equal.
std::string show(const O& o) { return o ? std::to_string(*o) : "null"; }
std::string show(const Metric& m) {
  return m.Name + "=" + std::to_string(m.Value) + ";" + show(m.Warn) + ";" + show(m.Crit) + ";" +
         show(m.Min) + ";" + show(m.Max);
}

TEST(LocalFormat, Lines) {
  // The P rows check the computed state: 4 with bounds 3 and 10 reaches warn but not crit, which
  // gives 1. A bound such as 5: is a lower one, so 4.9 breaks it and 5 does not; it counts for the
  // state but is absent from the stored metric. Units such as ms, % and MB/s pass, while °C is
  // refused. The value of 0x1p-2 is 1 times 2 to the power -2, or 0.25.
  const LineCase cases[] = {
      {"0 Disk free=12.5GB;5:;2: 12.5 GB free",
       true,
       0,
       "Disk",
       "12.5 GB free",
       {{"free", 12.5, {}, {}, {}, {}}}},
      {"P \"My service\" count=4;3;10 four items",
       true,
       1,
       "My service",
       "four items",
       {{"count", 4, 3, 10, {}, {}}}},
      {"P temp t=1;:2;:5", true, 0, "temp", "", {{"t", 1, 2, 5, {}, {}}}},
      {"P temp t=1;2:;5:", true, 2, "temp", "", {{"t", 1, {}, {}, {}, {}}}},
      // Inclusive upward, exclusive downward.
      {"P t a=10;;10", true, 2, "t", "", {{"a", 10, {}, 10, {}, {}}}},
      {"P t a=5;;5:", true, 0, "t", "", {{"a", 5, {}, {}, {}, {}}}},
      {"P t a=5;5:", true, 0, "t", "", {{"a", 5, {}, {}, {}, {}}}},
      {"P t a=4.9;5:", true, 1, "t", "", {{"a", 4.9, {}, {}, {}, {}}}},
      // The scan stops at the first critical metric.
      {"P t a=1;1|b=9;;1", true, 2, "t", "", {{"a", 1, 1, {}, {}, {}}, {"b", 9, {}, 1, {}, {}}}},
      {"P t -", true, 0, "t", ""},
      {"0 name", false},
      {"0 name -", true, 0, "name", ""},
      {"3 name - ", true, 3, "name", ""},
      {"2\t name\t-\t text with\ttab  ", true, 2, "name", "text withtab"},
      {"0 name -  two  blanks", true, 0, "name", "two  blanks"},
      {"4 name - x", false},
      {"p name - x", false},
      {"00 name - x", false},
      {"0", false},
      {"0 \"a\"b - x", false},
      {"0 \"a - x", false},
      {"0 \"a\"", false},
      {"0 \"\" - x", false},
      {"0 \"\x01\x02\" - x", false},
      {"0 \"a\" -", true, 0, "a", ""},
      {"0 n a=1;2;3;4;5;6", false},
      {"0 n a=;1", false},
      {"0 n a=abc", false},
      {"0 n a=1e301", false},
      {"0 n a=-1e301", false},
      {"0 n a=1e300", true, 0, "n", "", {{"a", 1e300, {}, {}, {}, {}}}},
      {"0 n a=1;;;0:5", false},
      {"0 n =5", false},
      {"0 n a=1||b=2", false},
      {"0 n a", false},
      {"0 n a=1;2;3;4;5", true, 0, "n", "", {{"a", 1, 2, 3, 4, 5}}},
      {"0 n a=5;;10", true, 0, "n", "", {{"a", 5, {}, 10, {}, {}}}},
      {"0 n a=3ms;1%;2MB/s", true, 0, "n", "", {{"a", 3, 1, 2, {}, {}}}},
      {"0 n a=5µs|b=7МБ", true, 0, "n", "", {{"a", 5, {}, {}, {}, {}}, {"b", 7, {}, {}, {}, {}}}},
      {"0 n a=0x1p-2", true, 0, "n", "", {{"a", 0.25, {}, {}, {}, {}}}},
      {"0 n a=0x10", false},
      {"0 n a=+.5e1|b=-3.|c=1E-2",
       true,
       0,
       "n",
       "",
       {{"a", 5, {}, {}, {}, {}}, {"b", -3, {}, {}, {}, {}}, {"c", 0.01, {}, {}, {}, {}}}},
      {"0 n a=NaN", false},
      {"0 n a=1;Inf", true, 0, "n", "", {{"a", 1, {}, {}, {}, {}}}},
      {"0 n a=1e", true, 0, "n", "", {{"a", 1, {}, {}, {}, {}}}},  // "e" is a unit letter
      {"0 n a=1e+", false},
      {"0 n a=1.2.3", false},
      {"0 n a=5°C", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parseLocalLine(c.line);
    // A failed ASSERT leaves the test at once, so the rows after it do not run; the trace names
    // the line.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->State, c.state);
    EXPECT_EQ(got->Name, c.name);
    EXPECT_EQ(got->Text, c.text);
    // The sizes must agree before the loop indexes both lists.
    ASSERT_EQ(got->Metrics.size(), c.metrics.size());
    for (size_t i = 0; i < c.metrics.size(); ++i)
      EXPECT_EQ(show(got->Metrics[i]), show(c.metrics[i]));
  }
}

TEST(LocalFormat, LongNamesAndMetricLists) {
  // 300 bytes of two-byte characters: cut at 200, not inside a character.
  std::string name;
  // Characters start at even offsets here, so the cut at 200 falls between two of them and 100 are
  // kept.
  for (int i = 0; i < 150; ++i) name += "\xC3\xA4";
  auto c = parseLocalLine("0 " + name + " - x");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, name.substr(0, 200));
  // With one byte in front, characters start at odd offsets. The one at 199 would also need byte
  // 200, so the name ends before it: 1 + 99 * 2 = 199 bytes.
  std::string odd = "a" + name;  // the cut now falls inside a character
  c = parseLocalLine("0 " + odd + " - x");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, odd.substr(0, 199));

  // 40 pieces: 32 metrics, and the malformed ones after them are not read.
  std::string m;
  // Piece 35 has no equals sign and would make the whole line fail if it were read.
  for (int i = 0; i < 40; ++i)
    m += (i ? "|" : "") + (i == 35 ? std::string("bad") : "m=" + std::to_string(i));
  c = parseLocalLine("0 n " + m);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Metrics.size(), 32u);
  EXPECT_EQ(c->Metrics[31].Value, 31);

  // Metric names: 100 bytes accepted, 101 refused (measured before cleaning).
  EXPECT_TRUE(parseLocalLine("0 n " + std::string(100, 'a') + "=1"));
  EXPECT_FALSE(parseLocalLine("0 n " + std::string(101, 'a') + "=1"));
  // The raw name is one control byte, which cleaning removes. A metric name may thus end up empty,
  // while a check name that cleaning empties is refused.
  auto e = parseMetric("\x01=1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->metric.Name, "");
}

TEST(LocalFormat, WholeOutput) {
  // Seven lines: two are checks and one is bad. The comment, the section header, the empty line
  // and the blank one are skipped without counting as unreadable. The carriage return must not end
  // up in the first text, and the last line needs no line feed.
  auto p = ParseLocal("0 a - one\r\n# comment\n<<<local>>>\n\n  \nbad line\n1 b - two", "s.ps1");
  ASSERT_EQ(p.checks.size(), 2u);
  EXPECT_EQ(p.unreadable, 1);
  EXPECT_EQ(p.checks[0].Text, "one");
  EXPECT_EQ(p.checks[0].Script, "s.ps1");
  EXPECT_EQ(p.checks[1].Name, "b");
  EXPECT_EQ(p.checks[1].Script, "s.ps1");

  // Invalid bytes become one U+FFFD per run.
  p = ParseLocal(
      "0 a\xFF\xFE"
      "b - x\n",
      "s");
  // The literals are split because a hex escape takes in all hex digits after it, and b is one.
  ASSERT_EQ(p.checks.size(), 1u);
  EXPECT_EQ(p.checks[0].Name,
            "a\xEF\xBF\xBD"
            "b");

  // 1500 valid lines: 1000 kept, the 1001st counts as unreadable.
  std::string out;
  for (int i = 0; i < 1500; ++i) out += "0 n" + std::to_string(i) + " -\n";
  p = ParseLocal(out, "s");
  // The 500 lines over the limit add one to unreadable, not 500.
  EXPECT_EQ(p.checks.size(), 1000u);
  EXPECT_EQ(p.unreadable, 1);

  // Skipped lines count toward the limit too.
  out = std::string(1000, '\n') + "0 late -\n";
  // The valid line is number 1001, so it is dropped and counted.
  p = ParseLocal(out, "s");
  EXPECT_TRUE(p.checks.empty());
  EXPECT_EQ(p.unreadable, 1);

  // One line as long as the whole output, without a line feed.
  out = "0 n - " + std::string(60000, 'x');
  // A long line is still readable; its text is cut to 2000 bytes.
  p = ParseLocal(out, "s");
  ASSERT_EQ(p.checks.size(), 1u);
  EXPECT_EQ(p.checks[0].Text.size(), 2000u);
}

TEST(LocalFormat, CutField) {
  struct C {
    const char* in;
    const char* field;
    const char* rest;
    bool found;
  };
  // In the first case one of the two blanks after ab stays in rest, where a further cutField call
  // would skip it as a leading one. found is false when no separator ended the field, and rest is
  // then empty.
  const C cases[] = {
      {"  ab  cd", "ab", " cd", true},
      {"\tab\tcd", "ab", "cd", true},
      {"ab", "ab", "", false},
      {"  ", "", "", false},
  };
  for (const auto& c : cases) {
    auto r = cutField(c.in);
    EXPECT_EQ(r.field, c.field) << c.in;
    EXPECT_EQ(r.rest, c.rest) << c.in;
    EXPECT_EQ(r.found, c.found) << c.in;
  }
}

}  // namespace
}  // namespace orv::agent
