/*
 * Checks how JSON output about Windows updates becomes counts, a reboot flag or an error.
 * ParseUpdates gets the bytes directly with a fixed time, so limits, loose number forms and bad
 * input can be tried without running a script. collectUpdates gets a stub runner instead, which
 * hands back prepared output and records how much time its context has left. The tables match
 * errors by the start of their text.
 */
#include <gtest/gtest.h>

#include "internal/orvwin/slowsources.h"
#include "internal/orvwin/text.h"

namespace orv::win {
namespace {

using namespace std::chrono_literals;

// Half a second past a whole second: Checked must come out as 1700000000, so the 500 ms may not
// round it up.
const auto kAt = std::chrono::system_clock::time_point(1700000000500ms);

TEST(ParseUpdates, Table) {
  struct Case {
    const char* name;
    std::string out;
    int64_t pending, security;
    bool reboot;
    std::string err;  // prefix of the error, when one is expected
  } cases[] = {
      {"security capped at pending", R"({"pending":3,"security":5,"reboot":false})", 3, 3, false},
      {"reboot asked for", R"({"pending":0,"security":0,"reboot":true})", 0, 0, true},
      {"pending capped", R"({"pending":2500000})", 1000000, 0, false},
      {"pending as a text", R"({"pending":"7","security":" 2 "})", 7, 2, false},
      {"fractions dropped", R"({"pending":4.9,"security":1.5})", 4, 1, false},
      {"reboot key missing", R"({"pending":1})", 1, 0, false},
      {"only a security count", R"({"security":1})", 0, 0, false, "Windows Update: {orv:no_count}"},
      {"negative pending", R"({"pending":-1})", 0, 0, false, "Windows Update: {orv:no_count}"},
      {"reboot as a text", R"({"pending":1,"reboot":"true"})", 0, 0, false, "{orv:unreadable}: "},
      {"reboot as a number", R"({"pending":1,"reboot":1})", 0, 0, false, "{orv:unreadable}: "},
      {"reboot null", R"({"pending":1,"reboot":null})", 0, 0, false,
       "{orv:unreadable}: reboot: cannot read null as boolean"},
      {"not JSON", "WARNING: something", 0, 0, false, "{orv:unreadable}: "},
      {"fatal", R"({"fatal":"Exception from HRESULT: 0x8024402C"})", 0, 0, false,
       "Windows Update: Exception from HRESULT: 0x8024402C"},
      {"fatal as an object", R"({"fatal":{}})", 0, 0, false, "{orv:unreadable}: fatal: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseUpdates(asBytes(c.out), kAt);
    // With an expected error the counts in the row are fillers, so the value checks are skipped.
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text().starts_with(c.err)) << r.error().text();
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->updates.Manager, "windows");
    EXPECT_EQ(r->updates.Pending, c.pending);
    EXPECT_EQ(r->updates.Security, c.security);
    EXPECT_EQ(r->updates.Checked, 1700000000);
    EXPECT_EQ(r->reboot, c.reboot);
  }
}

TEST(ParseUpdates, LongFatalIsClipped) {
  // The \n in the raw string is a JSON escape, so the parsed message holds a real line break,
  // which must show as a space. The 400 letters push the text past the limit, which counts the
  // "Windows Update: " prefix too.
  std::string msg(400, 'e');
  auto r = ParseUpdates(asBytes(R"({"fatal":"line1\nline2 )" + msg + "\"}"), kAt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().size(), kClipMax);
  EXPECT_TRUE(r.error().text().starts_with("Windows Update: line1 line2 eee"));
}

TEST(ParseUpdates, BadTextBytesShowAsQuestionMarks) {
  // 0xfc cannot occur in UTF-8; two such bytes in a row show as a single question mark.
  auto r = ParseUpdates(asBytes("{\"fatal\":\"Zugriff verweigert \xfc\xfc!\"}"), kAt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Windows Update: Zugriff verweigert ?!");
}

TEST(CollectUpdates, EveryFailureIsOneErrorOfTheSection) {
  struct Case {
    const char* name;
    Result<Bytes> out;
    std::string err;
  } cases[] = {
      {"runner error", fail(std::string("powershell: {orv:timeout}")), "powershell: {orv:timeout}"},
      {"unreadable", toBytes("nope"), "{orv:unreadable}: "},
      {"fatal", toBytes(R"({"fatal":"boom"})"), "Windows Update: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.out;
    Duration left{};
    PSFunc ps = [&](const Context& ctx, const std::string&) {
      left = ctx.remaining();
      return out;
    };
    // The outer context has no deadline, so the time the stub sees comes from the limit
    // collectUpdates sets itself. The lower bound of 590 s leaves room for a slow machine.
    SlowResult r = collectUpdates(ps, sys::systemClock())(Context::background());
    ASSERT_EQ(r.errs.size(), 1u);
    EXPECT_EQ(r.errs[0].Section, "updates");
    EXPECT_TRUE(r.errs[0].Error.starts_with(c.err)) << r.errs[0].Error;
    EXPECT_FALSE(r.updates);
    EXPECT_FALSE(r.reboot);
    EXPECT_TRUE(r.notes.empty());
    // The script's own limit: 600 s.
    EXPECT_GT(left, 590s);
    EXPECT_LE(left, kUpdatesLimit);
  }
}

}  // namespace
}  // namespace orv::win
