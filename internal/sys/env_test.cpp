#include "internal/sys/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "internal/sys/fs.h"

#ifdef _WIN32
#include <windows.h>
#include "internal/sys/win32/winstr.h"
#endif

using namespace orv;
using namespace orv::sys;

namespace {

// Sets or (value nullptr) removes a variable the way a parent process would.
void setVar(const char* name, const char* value) {
#ifdef _WIN32
  SetEnvironmentVariableW(win::toWide(name)->c_str(),
                          value ? win::toWide(value)->c_str() : nullptr);
#else
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

}  // namespace

TEST(Env, GetEnvSetEmptyAndMissing) {
  struct Case {
    const char* value;  // nullptr: not set
  } cases[] = {{"plain"},
               {""},
               {"gr\xc3\xbc\xc3\x9f"
                "e \xe2\x82\xac"},
               {nullptr}};
  for (auto& c : cases) {
    setVar("ORV_ENV_TEST", c.value);
    auto v = getEnv("ORV_ENV_TEST");
    if (!c.value) {
      EXPECT_FALSE(v);
    } else {
      ASSERT_TRUE(v) << c.value;
      EXPECT_EQ(*v, c.value);
    }
  }
  // Longer than a first guess at the buffer size.
  std::string longValue(5000, 'x');
  setVar("ORV_ENV_TEST", longValue.c_str());
  EXPECT_EQ(getEnv("ORV_ENV_TEST").value_or(""), longValue);
  setVar("ORV_ENV_TEST", nullptr);
}

TEST(Env, KnownFolders) {
#ifdef _WIN32
  for (auto f : {KnownFolder::ProgramData, KnownFolder::ProgramFiles, KnownFolder::System}) {
    auto p = knownFolder(f);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_TRUE(isAbsPath(*p)) << *p;
    auto st = statNoFollow(*p);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->isDir) << *p;
  }
#else
  // The shipped program does not read the test variants' variable.
  setVar("ORVIK_PROGRAMDATA", "/srv/orvik-demo");
  auto p = knownFolder(KnownFolder::ProgramData);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "known folder ProgramData: not available");
  setVar("ORVIK_PROGRAMDATA", nullptr);
  detail::setHostProgramData("/srv/orvik-demo");
  EXPECT_EQ(knownFolder(KnownFolder::ProgramData).value_or(""), "/srv/orvik-demo");
  detail::setHostProgramData("");
  EXPECT_FALSE(knownFolder(KnownFolder::ProgramData));
  EXPECT_FALSE(knownFolder(KnownFolder::ProgramFiles));
  EXPECT_FALSE(knownFolder(KnownFolder::System));
#endif
}

TEST(Env, SelfPathAndArgs) {
  std::string self = selfPath();
  ASSERT_FALSE(self.empty());
  EXPECT_TRUE(isAbsPath(self)) << self;
  EXPECT_NE(baseName(self).find("orv_sys_tests"), std::string::npos) << self;
  EXPECT_EQ(self.rfind("\\\\?\\", 0), std::string::npos) << self;
  auto st = statNoFollow(self);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exists && !st->isDir) << self;

  char a0[] = "prog", a1[] = "--flag",
       a2[] =
           "gr\xc3\xbc\xc3\x9f"
           "e";
  char* argv[] = {a0, a1, a2, nullptr};
  auto args = argsUtf8(3, argv);
#ifdef _WIN32
  // The wide command line of this very process, not the argv given.
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("orv_sys_tests"), std::string::npos) << args[0];
#else
  EXPECT_EQ(args, (std::vector<std::string>{"prog", "--flag",
                                            "gr\xc3\xbc\xc3\x9f"
                                            "e"}));
#endif
  setBinaryStdio();  // must not disturb the test output that follows
}

#ifdef _WIN32
TEST(Env, ArgsFromWideCommandLine) {
  // Run this program again with a non-ASCII argument; the child finds it in
  // its own wide command line and answers with its exit status.
  const std::string word =
      "gr\xc3\xbc\xc3\x9f"
      "e \xe2\x82\xac";
  if (auto want = getEnv("ORV_ARGS_CHILD")) {
    auto args = argsUtf8(0, nullptr);
    int n = static_cast<int>(std::count(args.begin(), args.end(), *want));
    std::_Exit(n == 1 ? 0 : 7);
  }
  std::wstring self = *win::toWide(selfPath());
  std::wstring cmd = L"\"" + self + L"\" --gtest_filter=Env.ArgsFromWideCommandLine \"" +
                     *win::toWide(word) + L"\"";
  setVar("ORV_ARGS_CHILD", word.c_str());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(self.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                           &si, &pi);
  setVar("ORV_ARGS_CHILD", nullptr);
  ASSERT_TRUE(ok) << GetLastError();
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  EXPECT_EQ(code, 0u);
}
#endif
