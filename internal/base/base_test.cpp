#include <gtest/gtest.h>

#include "internal/base/bytes.h"
#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/text.h"

using namespace orv;

TEST(Base64, RoundTripAndStrictness) {
  struct Case {
    std::string plain, enc;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (auto& c : cases) {
    EXPECT_EQ(base64Encode(asBytes(c.plain)), c.enc);
    auto d = base64Decode(c.enc);
    ASSERT_TRUE(d) << c.enc;
    EXPECT_EQ(asText(*d), c.plain);
  }
  for (const char* bad : {"Zg=", "Zg", "Zh==", "Z m9v", "Zm9v=", "====", "Zm8=Zm8="})
    EXPECT_FALSE(base64Decode(bad)) << bad;
  EXPECT_EQ(base64Encode(asBytes("f"), false), "Zg");
}

TEST(Text, TrimFieldsAndLines) {
  for (char c : std::string_view(" \t\n\v\f\r")) EXPECT_TRUE(isSpace(c)) << int(c);
  for (char c : std::string_view("a\0\x1f\x85", 4)) EXPECT_FALSE(isSpace(c)) << int(c);
  EXPECT_EQ(trimSpace(" \t\v a b\f\r\n"), "a b");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(trimSpace(""), "");
  EXPECT_EQ(trimBlanks("\t x \r\n"), "x \r\n");
  EXPECT_EQ(trimAny("\r\nkey\v\r\n", " \t\r\n"), "key\v");
  EXPECT_EQ(spaceFields("  a\tbc \n d  "), (std::vector<std::string_view>{"a", "bc", "d"}));
  EXPECT_TRUE(spaceFields(" \r\n").empty());

  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a\n", {"a", ""}},
      {"a\r\n\nb", {"a\r", "", "b"}},
      {"\n\n", {"", "", ""}},
  };
  for (const auto& c : cases) {
    LineWalker w(c.text);
    std::vector<std::string_view> got;
    for (std::string_view line; w.next(line);) {
      got.push_back(line);
      EXPECT_EQ(w.number(), got.size());
    }
    EXPECT_EQ(got, c.lines) << testing::PrintToString(c.text);
  }
}

TEST(Error, WrapKeepsIdentity) {
  Error closed = Error::make("orvik-agent: server closed");
  Error w = closed.wrap("serve");
  EXPECT_EQ(w.text(), "serve: orvik-agent: server closed");
  EXPECT_TRUE(w.is(closed));
  EXPECT_FALSE(Error::make("orvik-agent: server closed").is(closed));
  EXPECT_FALSE(Error());
  EXPECT_EQ(quote("extra"), "\"extra\"");
  EXPECT_EQ(quote("a\"b\n\x01\xff"), "\"a\\\"b\\n\\x01\\xff\"");
  EXPECT_EQ(quote("\xc3\xa4"), "\"\xc3\xa4\"");
}

TEST(Log, LineFormatAndQuoting) {
  std::string out;
  auto fixed = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  Logger l([&](std::string_view s) { out += s; }, Level::Info, [&] { return fixed; });
  l.debug("hidden");
  l.warn("orvik-agent: key no longer allowed - connection closed", {{"remote", "10.0.0.1:5000"},
                                                                    {"comment", ""},
                                                                    {"count", 3},
                                                                    {"update", true},
                                                                    {"cmd", "a=b"},
                                                                    {"err", "say \"hi\""}});
  std::string tail = out.substr(out.find(" level="));
  EXPECT_EQ(
      tail,
      " level=WARN msg=\"orvik-agent: key no longer allowed - connection closed\" "
      "remote=10.0.0.1:5000 comment=\"\" count=3 update=true cmd=\"a=b\" err=\"say \\\"hi\\\"\"\n");
  EXPECT_EQ(logValue("tab\there"), "\"tab\\there\"");
  EXPECT_EQ(logValue("\xc3\xa4"), "\xc3\xa4");
  EXPECT_EQ(logValue("\xff"), "\"\\xff\"");
  // Valid UTF-8 that does not show (a C1 control, a line separator, a bidi
  // override) is escaped too: a client's text must not hide or reorder a record.
  struct {
    const char* in;
    const char* out;
  } unprintable[] = {
      {"a\xc2\x85"
       "b",
       "\"a\\u0085b\""},
      {"x\xe2\x80\xa8y", "\"x\\u2028y\""},
      {"\xe2\x80\xae"
       "evil",
       "\"\\u202eevil\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
  };
  for (auto& c : unprintable) EXPECT_EQ(logValue(c.in), c.out) << c.in;
  EXPECT_EQ(logValue("gr\xc3\xbc\xc3\x9f"
                     "e"),
            "gr\xc3\xbc\xc3\x9f"
            "e");
}

TEST(Crypto, FingerprintForm) {
  std::string fp = keyFingerprint(asBytes("abc"));
  EXPECT_EQ(fp, "SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0");
}
