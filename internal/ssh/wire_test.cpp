/*
 * Checks the Reader and Writer against hand-written byte sequences in table-driven tests: what
 * must be refused without moving the position, what is accepted and how it decodes, and how
 * magnitudes are encoded at their shortest.
 */
#include "internal/ssh/wire.h"

#include <gtest/gtest.h>

#include <functional>

namespace orv::ssh {
namespace {

Bytes str(std::string_view s) {
  Writer w;
  w.string(s);
  return w.take();
}

// Every get on bytes it must refuse: it fails and leaves the reader where it
// was (the next get sees the same bytes).
TEST(Reader, RefusalsNeverAdvance) {
  struct Case {
    const char* name;
    Bytes in;
    std::function<bool(Reader&)> get;
  };
  // Returns a getter rather than being one, so that a case can set its own size limit.
  auto mpint = [](size_t max = 2048) {
    return [max](Reader& r) {
      ByteView m;
      return r.mpint(m, max);
    };
  };
  auto names = [](Reader& r) {
    std::vector<std::string> v;
    return r.nameList(v);
  };
  auto lenient = [](size_t max) {
    return [max](Reader& r) {
      std::vector<std::string> v;
      bool tooMany = false;
      return r.nameListLenient(v, max, tooMany);
    };
  };
  // Apart from the two short integers, the four-byte length prefix of each input reads fine. The
  // failure then comes after the Reader has moved past the prefix, so these cases show that it
  // moves back.
  const Case cases[] = {
      {"u32 short",
       {0, 0, 1},
       [](Reader& r) {
         uint32_t v;
         return r.u32(v);
       }},
      {"u64 short",
       {0, 0, 0, 0, 0, 0, 1},
       [](Reader& r) {
         uint64_t v;
         return r.u64(v);
       }},
      {"string longer than the rest",
       {0, 0, 0, 5, 'a', 'b'},
       [](Reader& r) {
         ByteView v;
         return r.string(v);
       }},
      {"string length 2^32-1",
       {0xff, 0xff, 0xff, 0xff, 'a'},
       [](Reader& r) {
         ByteView v;
         return r.string(v);
       }},
      {"text with NUL",
       {0, 0, 0, 3, 'a', 0, 'b'},
       [](Reader& r) {
         std::string v;
         return r.text(v);
       }},
      {"mpint negative", {0, 0, 0, 1, 0x80}, mpint()},
      {"mpint leading zero before a clear top bit", {0, 0, 0, 2, 0x00, 0x7f}, mpint()},
      {"mpint lone zero byte", {0, 0, 0, 1, 0x00}, mpint()},
      {"mpint too large", {0, 0, 0, 3, 0x01, 0x02, 0x03}, mpint(2)},
      {"name-list with an empty name", str("a,,b"), names},
      {"name-list ending in a comma", str("a,"), names},
      {"name-list of one comma", str(","), names},
      {"name-list over the count", str("a,b,c"), lenient(2)},
      {"name-list with NUL", Bytes{0, 0, 0, 3, 'a', 0, 'b'}, lenient(8)},
  };
  for (const auto& c : cases) {
    // A fresh Reader starts at offset 0, so any other offset after the failure means that bytes
    // were consumed.
    Reader r(c.in);
    EXPECT_FALSE(c.get(r)) << c.name;
    EXPECT_EQ(r.offset(), 0u) << c.name;
    EXPECT_EQ(r.remaining(), c.in.size()) << c.name;
  }
}

TEST(Reader, AcceptedForms) {
  struct Case {
    const char* name;
    Bytes in;
    Bytes magnitude;
  };
  // Magnitudes come back without the sign byte: 00 80 decodes to 80.
  const Case mpints[] = {
      {"zero is the empty string", {0, 0, 0, 0}, {}},
      {"leading zero before a set top bit", {0, 0, 0, 2, 0x00, 0x80}, {0x80}},
      {"plain", {0, 0, 0, 2, 0x01, 0x02}, {0x01, 0x02}},
  };
  for (const auto& c : mpints) {
    Reader r(c.in);
    ByteView m;
    ASSERT_TRUE(r.mpint(m)) << c.name;
    EXPECT_EQ(Bytes(m.begin(), m.end()), c.magnitude) << c.name;
    EXPECT_TRUE(r.finish()) << c.name;
  }
  // Empty lists are lists; the lenient form skips empty names and counts
  // only the rest.
  std::vector<std::string> v{"stale"};
  // Kept in named variables because a Reader only views its input, which must outlive it.
  const Bytes none = str(""), some = str(",a,,b,"), three = str("a,b,c");
  Reader empty(none);
  ASSERT_TRUE(empty.nameList(v));
  EXPECT_TRUE(v.empty());
  // Starts as true to show that a successful read clears it.
  bool tooMany = true;
  Reader lenient(some);
  ASSERT_TRUE(lenient.nameListLenient(v, 2, tooMany));
  EXPECT_FALSE(tooMany);
  EXPECT_EQ(v, (std::vector<std::string>{"a", "b"}));
  Reader over(three);
  // The third name goes over the limit of 2, which sets the flag again.
  EXPECT_FALSE(over.nameListLenient(v, 2, tooMany));
  EXPECT_TRUE(tooMany);
}

TEST(Writer, MpintIsMinimal) {
  struct Case {
    Bytes magnitude, wire;
  };
  // The first two both stand for zero, which is written with no bytes after the length. 7f loses
  // its leading zero, and 80 gains one so that it does not read back as negative.
  const Case cases[] = {
      {{}, {0, 0, 0, 0}},
      {{0, 0}, {0, 0, 0, 0}},
      {{0, 0x7f}, {0, 0, 0, 1, 0x7f}},
      {{0x80}, {0, 0, 0, 2, 0, 0x80}},
  };
  for (const auto& c : cases) {
    Writer w;
    w.mpint(c.magnitude);
    EXPECT_EQ(w.bytes(), c.wire);
  }
}

}  // namespace
}  // namespace orv::ssh
