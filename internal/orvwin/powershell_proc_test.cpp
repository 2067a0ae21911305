// runPS over real processes: the stand-in powershell.exe of the build tree
// checks its arguments, decodes the script and does what the script asks.
#include <gtest/gtest.h>

#include "internal/orvwin/powershell.h"
#include "internal/orvwin/slowsources.h"

namespace orv::win {
namespace {

using namespace std::chrono_literals;

std::string standin() {
  std::string p = ORV_PS_STANDIN;
#ifdef _WIN32
  // Wine runs programs of the Linux tree through its drive Z:.
  if (p.starts_with('/')) {
    for (char& c : p)
      if (c == '/') c = '\\';
    p = "Z:" + p;
  }
#endif
  return p;
}

Result<Bytes> run(const std::string& script, Duration limit = 30s) {
  return runPSWith(Context::background().withTimeout(limit), script, standin(),
                   defaultProcRunner());
}

TEST(RunPSProcess, Outcomes) {
  struct Case {
    const char* name;
    std::string script;
    std::string want;  // output, or "!" and the error
  } cases[] = {
      {"JSON on standard output", "#standin:out={\"pending\":1}\\r\\n", "{\"pending\":1}\r\n"},
      {"JSON and exit code 1", "#standin:out={}\n#standin:exit=1", "{}"},
      {"CLIXML on standard error",
       "#standin:err=#< CLIXML\\r\\n\\r\\nAccess is denied.\\r\\n\n#standin:exit=1",
       "!powershell: exit status 1: Access is denied."},
      {"nothing at all, exit code 5", "#standin:exit=5", "!powershell: exit status 5"},
      {"2 MiB of output", "#standin:flood=2097152", "!powershell: {orv:larger_than=1048576}"},
      {"a long error stream is cut, not blocking", "#standin:errflood=1000000\n#standin:exit=2",
       "!powershell: exit status 2: " + std::string(300, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(c.script);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << asText(*got).substr(0, 100);
      EXPECT_EQ(got.error().text(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(asText(*got), c.want);
    }
  }
}

TEST(RunPSProcess, TheScriptArrivesWhole) {
  // Every built-in script, and text beyond ASCII and beyond the BMP.
  for (std::string s :
       {std::string(scripts::storage), std::string(scripts::raid), std::string(scripts::updates)}) {
    auto got = run("#standin:echo\n" + s);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(asText(*got), "#standin:echo\n" + s);
  }
  auto got = run("#standin:echo\n# Gr\xC3\xBC\xC3\x9F\x65 \xF0\x9F\x98\x80");
  ASSERT_TRUE(got);
  EXPECT_EQ(asText(*got), "#standin:echo\n# Gr\xC3\xBC\xC3\x9F\x65 \xF0\x9F\x98\x80");
}

TEST(RunPSProcess, AHangIsKilledAtTheDeadline) {
  auto start = SteadyClock::now();
  auto got = run("#standin:out=partial\n#standin:hang", 300ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "powershell: {orv:timeout}");
  EXPECT_LT(SteadyClock::now() - start, 10s);
}

TEST(RunPSProcess, AMissingProgram) {
  auto got = runPSWith(Context::background().withTimeout(10s), "x", standin() + ".missing",
                       defaultProcRunner());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("powershell: ")) << got.error().text();
}

}  // namespace
}  // namespace orv::win
