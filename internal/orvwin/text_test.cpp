#include "internal/orvwin/text.h"

#include <gtest/gtest.h>

namespace orv::win {
namespace {

TEST(Clip, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"  padded\t ", "padded"},
      {"line\nbreak\r\n", "line break"},
      {"del\x7f"
       "char",
       "del char"},
      {"bad\xff\xfe\xfdrun", "bad?run"},  // one "?" per run
      {"a\xff"
       "b\xc3",
       "a?b?"},               // cut-short sequence at the end
      {"\xc0\xaf", "?"},      // overlong form
      {"\xed\xa0\x80", "?"},  // encoded surrogate
      {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.in), c.want) << c.in;
}

TEST(Clip, CutsLongTextsAtACharacterBoundary) {
  // 299 ASCII bytes then a 2-byte character: the character would cross 300.
  std::string s = std::string(299, 'a') + "\xc3\xa4" + "tail";
  std::string got = clip(s);
  EXPECT_EQ(got, std::string(299, 'a'));

  // A 400-byte text with a line break: the break becomes a space, the cut
  // lands before a multi-byte character and the result is trimmed again.
  std::string t = "first line\n" + std::string(287, 'x') + " \xe2\x82\xac" + std::string(200, 'y');
  got = clip(t);
  EXPECT_LE(got.size(), 300u);
  EXPECT_EQ(got.substr(0, 11), "first line ");
  EXPECT_EQ(got.back(), 'x');  // the blank before the cut character was trimmed
}

TEST(Utf8Tail, StartsAtACharacterBoundary) {
  std::string s =
      "ab\xe2\x82\xac"
      "cd";  // a, b, euro sign, c, d
  EXPECT_EQ(utf8Tail(s, 10), s);
  EXPECT_EQ(utf8Tail(s, 5),
            "\xe2\x82\xac"
            "cd");
  EXPECT_EQ(utf8Tail(s, 4), "cd");  // the euro sign would be split: left out
}

TEST(FromUtf16, PairsAndLoneSurrogates) {
  EXPECT_EQ(fromUtf16(u"Ethernet"), "Ethernet");
  EXPECT_EQ(fromUtf16(u"\u00e4\u20ac"), "\xc3\xa4\xe2\x82\xac");
  EXPECT_EQ(fromUtf16(u"\U0001F600"), "\xf0\x9f\x98\x80");
  std::u16string lone = u"a";
  lone += char16_t(0xD800);
  lone += u"b";
  EXPECT_EQ(clip(fromUtf16(lone)), "a?b");
}

TEST(FmtDuration, Table) {
  struct Case {
    int64_t s;
    const char* want;
  } cases[] = {{0, "0s"}, {5, "5s"}, {75, "1m15s"}, {3605, "1h0m5s"}, {7200, "2h0m0s"}, {-3, "0s"}};
  for (const auto& c : cases) EXPECT_EQ(fmtDuration(c.s), c.want) << c.s;
}

}  // namespace
}  // namespace orv::win
