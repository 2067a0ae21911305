#include "internal/sys/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "internal/sys/cmdline_cases_test.h"
#include "internal/sys/fs.h"

namespace orv::sys {
namespace {

TEST(Process, WindowsCommandLineQuoting) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  std::vector<Case> cases = {
      {{}, R"("C:\p\a.exe")"},
      {{"run", "--port", "7000"}, R"("C:\p\a.exe" run --port 7000)"},
      {{""}, R"("C:\p\a.exe" "")"},
      {{"C:\\Program Data\\x"}, R"("C:\p\a.exe" "C:\Program Data\x")"},
      {{"dir\\"}, R"("C:\p\a.exe" dir\)"},
      {{"a b\\"}, R"("C:\p\a.exe" "a b\\")"},
      {{"say \"hi\""}, R"("C:\p\a.exe" "say \"hi\"")"},
      {{"x\\\"y"}, R"("C:\p\a.exe" "x\\\"y")"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsCommandLine("C:\\p\\a.exe", c.args), c.want);
  for (const auto& c : testcases::windowsArgs()) {
    EXPECT_EQ(windowsCommandLine("C:\\p\\a.exe", {c.arg}), "\"C:\\p\\a.exe\" " + c.quoted)
        << testing::PrintToString(c.arg);
    std::string alone;
    appendWindowsArg(alone, c.arg);
    EXPECT_EQ(alone, c.quoted);
  }
}

#ifndef _WIN32
TEST(Process, StartDetachedRunsTheProgram) {
  std::string dir = testing::TempDir();
  std::string out = joinPath(dir, "started.txt");
  (void)removeFile(out);
  ASSERT_FALSE(startDetached("/bin/sh", {"-c", "echo \"$0 $1\" > '" + out + "'", "a b", "c"}));
  std::string text;
  for (int i = 0; i < 200 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream f(out);
    std::getline(f, text);
  }
  EXPECT_EQ(text, "a b c");
  EXPECT_TRUE(startDetached("/nonexistent/prog", {}));
}
#endif

}  // namespace
}  // namespace orv::sys
