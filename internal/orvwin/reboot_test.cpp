/*
 * Checks the path from raw registry bytes to the reboot reasons in a report: bytes are decoded
 * into strings, strings are paired into a rename count with one shown target, and the collected
 * sources become report entries. The registry test runs that whole path on a fake platform whose
 * keys and values it changes between reads, so its steps depend on their order. Two further tests
 * cover how the PowerShell path is built and that a directory does not count as the program.
 */
#include <gtest/gtest.h>

#include "internal/base/bytes.h"
#include "internal/orvwin/fake/platform_fake.h"
#include "internal/orvwin/readers.h"
#include "internal/sys/fs.h"

namespace orv::win {
namespace {

const std::string kSM =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\PendingFileRenameOperations";
const std::string kWU =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired";
const std::string kCBS =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending";

// Steps from one sequence to the next by its length. A length of 0 marks a bad sequence and must
// end the loop, since adding 0 would never move on.
bool validUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SeqLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

TEST(ParseMultiString, Table) {
  // Writes each unit low byte first and adds no terminator, which lets a case end in the middle of
  // an entry.
  auto raw = [](std::u16string s) {
    Bytes b;
    for (char16_t c : s) {
      b.push_back(uint8_t(c));
      b.push_back(uint8_t(c >> 8));
    }
    return b;
  };
  // In "odd byte ignored" the bytes give the units x and 0. The single 0 is taken as the end of
  // the list, so "x" comes out as the unterminated rest, and the lone fifth byte forms no unit.
  struct Case {
    const char* name;
    Bytes in;
    std::vector<std::string> want;
  } cases[] = {
      {"pairs",
       multiSzBytes({u"\\??\\C:\\a", u"!\\??\\C:\\b", u"\\??\\C:\\del", u""}),
       {"\\??\\C:\\a", "!\\??\\C:\\b", "\\??\\C:\\del", ""}},
      {"empty", Bytes{}, {}},
      {"only terminator", Bytes{0, 0}, {}},
      {"unterminated last", raw(std::u16string(u"a\0b", 3)), {"a", "b"}},
      {"odd byte ignored", Bytes{'x', 0, 0, 0, 'y'}, {"x"}},
      {"non-ASCII",
       multiSzBytes({u"C:\\\u00fcber", u"D:\\\u20ac"}),
       {"C:\\\xc3\xbc"
        "ber",
        "D:\\\xe2\x82\xac"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMultiString(c.in), c.want) << c.name;
}

TEST(PendingRenames, Table) {
  std::string longTarget = "C:\\" + std::string(197, 'x');  // 200 bytes
  // A 3-byte character where the kept tail would begin: the tail must start
  // after it, not inside it.
  std::string utf = "C:\\" + std::string(99, 'p') + "\xe2\x82\xac" + std::string(117, 'q');
  // Longer than any cleaned text: its end must still be what is shown.
  std::string veryLong = "\\??\\C:\\" + std::string(400, 'v') + "\\end.dll";
  // A blank target is a deletion and is not counted. A target that is empty once its prefixes are
  // gone still counts, but leaves the text open for the next pair, hence 2 with "T2". With "!!"
  // one mark is removed and the second then stands before the path prefix, so that prefix stays.
  struct Case {
    const char* name;
    std::vector<std::string> list;
    int64_t count;
    std::string target;
  } cases[] = {
      {"one rename", {"\\??\\C:\\new", "!\\??\\C:\\old"}, 1, "C:\\old"},
      {"only deletions", {"\\??\\C:\\a", "", "\\??\\C:\\b", "  "}, 0, ""},
      {"deletion then renames",
       {"\\??\\C:\\a", "", "s1", "\\??\\T1", "s2", "T2", "s3", "T3"},
       3,
       "T1"},
      {"odd last entry", {"s1", "T1", "s2"}, 1, "T1"},
      {"blank source", {"  ", "T1"}, 0, ""},
      {"target empty after prefixes", {"s1", "!\\??\\", "s2", "T2"}, 2, "T2"},
      {"only one ! and one prefix", {"s", "!!\\??\\\\??\\x"}, 1, "!\\??\\\\??\\x"},
      {"long", {"s", longTarget}, 1, "\xe2\x80\xa6" + longTarget.substr(200 - 119)},
      {"longer than a cleaned text",
       {"s", veryLong},
       1,
       "\xe2\x80\xa6" + veryLong.substr(veryLong.size() - 119)},
      {"121 bytes cut", {"s", std::string(121, 'k')}, 1, "\xe2\x80\xa6" + std::string(119, 'k')},
      {"exactly 120 kept whole", {"s", std::string(120, 'k')}, 1, std::string(120, 'k')},
  };
  for (const auto& c : cases) {
    auto [n, t] = pendingRenames(c.list);
    EXPECT_EQ(n, c.count) << c.name;
    EXPECT_EQ(t, c.target) << c.name;
  }
  // The text has 3 + 99 + 3 + 117 = 222 bytes, so the last 119 start at offset 103, inside the
  // character at 102 to 104. The tail therefore starts at 105 and keeps just the 117 q's.
  auto [n, t] = pendingRenames({"s", utf});
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(validUtf8(t));
  EXPECT_EQ(t, "\xe2\x80\xa6" + std::string(117, 'q'));
}

TEST(RebootFrom, Reasons) {
  // A semicolon separates the arguments of a hint and braces enclose it, so a target holding them
  // must come out with a comma and parentheses instead.
  struct Case {
    const char* name;
    RebootSources src;
    bool upd;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing", {}, false, {}},
      {"update result only", {}, true, {"Windows Update"}},
      {"all",
       {true, true, 3, "C:\\P"},
       false,
       {"Windows Update", "{orv:reboot_cbs}", "{orv:reboot_rename=3;C:\\P}"}},
      {"rename without target", {false, false, 1, ""}, false, {"{orv:reboot_rename=1;?}"}},
      {"target with hint characters",
       {false, false, 2, "a;b{c}"},
       false,
       {"{orv:reboot_rename=2;a,b(c)}"}},
  };
  for (const auto& c : cases) {
    auto r = rebootFrom(c.src, c.upd);
    EXPECT_EQ(r.Packages, c.want) << c.name;
    EXPECT_EQ(r.Required, !c.want.empty()) << c.name;
    EXPECT_TRUE(r.KernelRunning.empty());
  }
}

TEST(ReadReboot, RegistrySources) {
  FakePlatform p;
  auto r = readReboot(p);
  EXPECT_FALSE(r.windowsUpdate);
  EXPECT_FALSE(r.cbs);
  EXPECT_EQ(r.renames, 0);

  p.regKeys = {kWU, kCBS};
  // Two pairs: a rename, and a deletion with an empty target. Only the first is counted.
  p.regValues[kSM] =
      RegValue{7, multiSzBytes({u"\\??\\C:\\x.tmp", u"!\\??\\C:\\x.dll", u"\\??\\C:\\y", u""})};
  r = readReboot(p);
  EXPECT_TRUE(r.windowsUpdate);
  EXPECT_TRUE(r.cbs);
  EXPECT_EQ(r.renames, 1);
  EXPECT_EQ(r.target, "C:\\x.dll");

  // Stored as a single string: one rename without a target.
  p.regKeys.clear();
  // Type 1 is not the multi-string type 7, so the reader reports one rename without parsing the
  // data.
  p.regValues[kSM] = RegValue{1, multiSzBytes({u"\\??\\C:\\x"})};
  EXPECT_EQ(rebootFrom(readReboot(p), false).Packages,
            std::vector<std::string>{"{orv:reboot_rename=1;?}"});

  // A failed query is treated like an absent value. The keys were cleared above, so no reason is
  // left.
  p.regValues[kSM] = osFail(5, "Access is denied.");
  EXPECT_FALSE(rebootFrom(readReboot(p), false).Required);
}

}  // namespace
}  // namespace orv::win

namespace orv::win {
namespace {

TEST(PowerShell, ProgramPath) {
  const std::string tail = "System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  FakePlatform p;
  EXPECT_EQ(powershellPathFrom("D:\\Win", p), "D:\\Win\\" + tail);
  // A root that already ends in a backslash must not get a second one.
  EXPECT_EQ(powershellPathFrom("D:\\Win\\", p), "D:\\Win\\" + tail);
  // An empty root falls back to the platform's Windows directory, and to C:\Windows while the fake
  // has none set.
  EXPECT_EQ(powershellPathFrom("", p), "C:\\Windows\\" + tail);
  p.windowsDir = std::string("E:\\WINDOWS");
  EXPECT_EQ(powershellPathFrom("", p), "E:\\WINDOWS\\" + tail);
}

TEST(PowerShell, PresentOnlyAsARegularFile) {
  std::string dir = sys::joinPath(
      ::testing::TempDir(),
      "orvwin-ps-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  // The file calls return something that tests true on failure, so success is checked with FALSE.
  ASSERT_FALSE(sys::mkdirAll(dir, 0755));
  std::string file = sys::joinPath(dir, "powershell.exe");
  EXPECT_FALSE(isRegularFile(file));
  ASSERT_FALSE(sys::writeFileAtomic(file, asBytes("MZ"), 0755));
  EXPECT_TRUE(isRegularFile(file));
  EXPECT_FALSE(isRegularFile(dir));
  EXPECT_FALSE(sys::removeFile(file));
}

}  // namespace
}  // namespace orv::win
