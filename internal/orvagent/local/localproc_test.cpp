/*
 * Checks the parts around a script run without starting a process: the byte limit, argument
 * quoting, the command for each script type, the environment filter and the decoding. Where a
 * result depends on the machine, the expected value comes from systemDir, systemSearchPath or
 * oemCodePage instead of being fixed.
 */
#include "internal/orvagent/local/localproc.h"

#include <gtest/gtest.h>

namespace orv::agent {
namespace {

TEST(LocalProc, LimitBufKeepsWhatFitsAndTakesEverything) {
  limitBuf b(5);
  EXPECT_EQ(b.write(asBytes("abc")), 3u);
  EXPECT_FALSE(b.over());
  // 3 + 2 bytes fill the buffer exactly, which is not a cut. The next write loses all its bytes
  // and still reports 3.
  EXPECT_EQ(b.write(asBytes("de")), 2u);
  EXPECT_FALSE(b.over());
  EXPECT_EQ(b.write(asBytes("fgh")), 3u);
  EXPECT_TRUE(b.over());
  EXPECT_EQ(asText(b.bytes()), "abcde");
  limitBuf full(2);
  full.write(asBytes("ab"));
  // An empty write to a full buffer loses nothing, so it must not set the flag.
  full.write({});
  EXPECT_FALSE(full.over());
}

TEST(LocalProc, EscapeArg) {
  struct C {
    const char* in;
    const char* out;
  };
  // A blank or tab brings on quotes, a quote character alone does not. In a\"b the backslash is
  // doubled and the quote gets one of its own, three in all. A final backslash is doubled when the
  // part is quoted and stays single otherwise.
  const C cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"C:\\Program Files\\x.ps1", "\"C:\\Program Files\\x.ps1\""},
      {"tab\there", "\"tab\there\""},
      {"a\"b", "a\\\"b"},
      {"a\\\"b", "a\\\\\\\"b"},
      {"dir with blank\\", "\"dir with blank\\\\\""},
      {"no\\blank\\", "no\\blank\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeArg(c.in), c.out) << c.in;
}

TEST(LocalProc, CommandPerScriptType) {
  std::string win = systemDir();
  struct C {
    const char* path;
    std::string program, line;
  };
  // The .CMD row shows that the extension is matched in any case while the path keeps its
  // spelling.
  const C cases[] = {
      {"C:\\local d\\disk check.bat", win + "\\System32\\cmd.exe",
       "\"" + win + "\\System32\\cmd.exe\" /d /s /c \"\"C:\\local d\\disk check.bat\"\""},
      {"C:\\local d\\x.CMD", win + "\\System32\\cmd.exe",
       "\"" + win + "\\System32\\cmd.exe\" /d /s /c \"\"C:\\local d\\x.CMD\"\""},
      {"C:\\local d\\disk check.ps1", win + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
       escapeArg(win + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe") +
           " -NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass -File \"C:\\local "
           "d\\disk check.ps1\""},
      {"C:\\local d\\probe.exe", "C:\\local d\\probe.exe", "\"C:\\local d\\probe.exe\""},
  };
  for (const auto& c : cases) {
    auto spec = scriptCmd(c.path);
    EXPECT_EQ(spec.program, c.program) << c.path;
    EXPECT_EQ(spec.commandLine, c.line) << c.path;
    EXPECT_EQ(spec.stdoutCap, 65536u);
    EXPECT_EQ(spec.stderrMode, sys::ChildOut::Discard);
    EXPECT_EQ(spec.extraFlags, 0x200u);
    // env is optional, so it must be set before at(0) reads it.
    ASSERT_TRUE(spec.env);
    // rfind from position 0 is a starts-with test.
    EXPECT_EQ(spec.env->at(0).rfind("PATH=", 0), 0u);
  }
}

TEST(LocalProc, EnvironmentFilter) {
  // Path is dropped in spite of its different case, and temp is kept with its own spelling. TEMPX
  // must not pass as TEMP: names are compared whole.
  std::vector<std::string> agent = {
      "Path=C:\\evil",
      "SystemRoot=C:\\Windows",
      "=C:=C:\\",
      "temp=C:\\T",
      "ORVIK_SECRET=x",
      "COMPUTERNAME=HOST",
      "ProgramFiles(x86)=C:\\P",
      "USERPROFILE=C:\\U",
      "TEMPX=no",
      "PUBLIC=C:\\Users\\Public",
  };
  auto env = localEnv(agent);
  std::vector<std::string> want = {
      "PATH=" + sys::systemSearchPath(systemDir()),
      "SystemRoot=C:\\Windows",
      "temp=C:\\T",
      "COMPUTERNAME=HOST",
      "ProgramFiles(x86)=C:\\P",
      "USERPROFILE=C:\\U",
      "PUBLIC=C:\\Users\\Public",
  };
  // Comparing the vectors also checks the order: PATH first, then the agent's order.
  EXPECT_EQ(env, want);
}

TEST(LocalProc, DecodeKeepsUtf8) {
  // Valid UTF-8 stays byte for byte.
  std::string utf8 =
      "0 Gr\xC3\xBC\xC3\x9F"
      "e - \xE2\x82\xAC\n";
  EXPECT_EQ(decodeOutput(asBytes(utf8), false), toBytes(utf8));
  // Cut inside a character after the last line feed: still UTF-8.
  std::string cut = "0 a - x\n0 b - \xE2\x82";
  // The first line is 8 bytes with its line feed, and the UTF-8 test ends there. The half
  // character after it is not tested but still returned.
  EXPECT_EQ(decodeOutput(asBytes(cut), true), toBytes(cut));
  // Without the cut flag the same bytes are not UTF-8: converted where the
  // system has an OEM code page, else unchanged.
  std::string oem =
      "0 Gr\x81\xE1"
      "e -\n";
  // 0x81 cannot begin a UTF-8 character, so the test fails and a conversion is tried.
  Bytes decoded = decodeOutput(asBytes(oem), false);
  std::string out(asText(decoded));
  if (sys::oemCodePage() == 0) {
    EXPECT_EQ(out, oem);
  } else {
    // 0x81 and 0xE1 are u-umlaut and sharp s in code pages 437 and 850.
    EXPECT_EQ(out,
              "0 Gr\xC3\xBC\xC3\x9F"
              "e -\n");
  }
}

}  // namespace
}  // namespace orv::agent
