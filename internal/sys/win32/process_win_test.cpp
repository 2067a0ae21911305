// The quoting rule against Windows' own parser of command lines.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include "internal/sys/cmdline_cases_test.h"
#include "internal/sys/process.h"
#include "internal/sys/win32/winstr.h"

using namespace orv::sys;

TEST(ProcessWin, CommandLineParsesBackToTheArguments) {
  std::vector<std::string> args;
  for (const auto& c : testcases::windowsArgs()) args.push_back(c.arg);
  std::string exe = "C:\\Program Files\\orvik-agent\\orvik-agent.exe";
  auto line = win::toWide(windowsCommandLine(exe, args));
  ASSERT_TRUE(line);
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(line->c_str(), &n);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> got;
  for (int i = 0; i < n; ++i) got.push_back(win::fromWide(argv[i]));
  LocalFree(argv);
  args.insert(args.begin(), exe);
  EXPECT_EQ(got, args);
}
