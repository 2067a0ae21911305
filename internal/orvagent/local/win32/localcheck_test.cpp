// Local check scripts as Windows runs them: batch files through cmd.exe's
// verbatim command line, programs started directly, the job that ends what a
// script leaves behind, the restricted environment, and the handle checks.
// Runs under Wine in CI.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "internal/orvagent/local/localproc.h"
#include "internal/orvagent/local/localtrust.h"
#include "internal/sys/env.h"
#include "internal/sys/fake/tempdir.h"
#include "internal/sys/fs.h"
#include "internal/sys/linkpath.h"
#include "internal/sys/win32/winstr.h"

namespace orv::agent {
namespace {

using namespace std::chrono_literals;

// Copies of this program act as scripts, chosen by their file name (a
// script gets no arguments and a filtered environment):
//   probe.exe    prints a check line, its working directory and environment
//   sleeper.exe  writes sleeper.started beside it, then sleeps 60 s
//   detacher.exe starts sleeper.exe beside it as a detached process in a
//                process group of its own, and ends
std::string selfName() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return sys::baseName(sys::win::fromWide(std::wstring_view(buf, n)));
}

std::string selfDir() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::string p = sys::win::fromWide(std::wstring_view(buf, n));
  return p.substr(0, p.rfind('\\') + 1);
}

const bool helperChecked = [] {
  std::string me = selfName();
  if (me == "probe.exe") {
    sys::setBinaryStdio();
    std::printf("0 exe - hello\n");
    wchar_t cwd[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
    std::printf("cwd=%s\n", sys::win::fromWide(std::wstring_view(cwd, n)).c_str());
    for (const auto& e : sys::environList()) std::printf("env %s\n", e.c_str());
    std::fflush(stdout);
    ExitProcess(3);
  }
  if (me == "sleeper.exe") {
    // Says that it ran: a file beside it.
    std::ofstream(selfDir() + "sleeper.started") << "1";
    Sleep(60000);
    ExitProcess(0);
  }
  if (me == "detacher.exe") {
    wchar_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    std::wstring path(buf, n);
    std::wstring cmd = L"\"" + path.substr(0, path.rfind(L'\\') + 1) + L"sleeper.exe\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi))
      ExitProcess(9);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    ExitProcess(0);
  }
  return true;
}();

std::string selfPath() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return sys::win::fromWide(std::wstring_view(buf, n));
}

void copySelf(const std::string& to) {
  auto from = sys::win::toWide(selfPath());
  auto dst = sys::win::toWide(to);
  ASSERT_TRUE(CopyFileW(from->c_str(), dst->c_str(), FALSE)) << GetLastError();
}

void writeFile(const std::string& path, const std::string& text) {
  ASSERT_FALSE(sys::writeFileAtomic(path, asBytes(text), 0644));
}

int countProcesses(const std::wstring& exe) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32W pe = {};
  pe.dwSize = sizeof pe;
  int n = 0;
  for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe))
    if (_wcsicmp(pe.szExeFile, exe.c_str()) == 0) ++n;
  CloseHandle(snap);
  return n;
}

bool gone(const std::wstring& exe) {
  for (int i = 0; i < 100; ++i) {
    if (countProcesses(exe) == 0) return true;
    Sleep(50);
  }
  return false;
}

std::string text(const limitBuf& b) { return std::string(asText(b.bytes())); }

struct Scripts {
  sys::TempDir tmp;
  std::string dir = tmp.path() + "\\dir with blank";
  Scripts() { EXPECT_FALSE(sys::mkdirAll(dir, 0755)); }
  std::string file(const std::string& name) const { return dir + "\\" + name; }
};

TEST(LocalCheckWin, ExeRunsDirectlyWithTheFilteredEnvironment) {
  Scripts s;
  copySelf(s.file("probe.exe"));
  SetEnvironmentVariableW(L"ORV_AGENT_SECRET", L"s3cret");
  SetEnvironmentVariableW(L"TEMP", L"C:\\orv-temp");
  auto spec = scriptCmd(s.file("probe.exe"));
  EXPECT_EQ(spec.commandLine, "\"" + s.file("probe.exe") + "\"");
  limitBuf out(kLocalOutputMax);
  auto run = runCmd(Context::background().withTimeout(60s), spec, out);
  ASSERT_FALSE(run.err) << run.err.text();
  EXPECT_FALSE(run.timedOut);
  std::string o = text(out);
  EXPECT_EQ(o.rfind("0 exe - hello\n", 0), 0u) << o;
  EXPECT_NE(o.find("cwd=" + s.dir + "\n"), std::string::npos) << o;
  std::string win = systemDir();
  EXPECT_NE(o.find("env PATH=" + win + "\\System32;" + win + ";" + win + "\\System32\\Wbem;" + win +
                   "\\System32\\WindowsPowerShell\\v1.0\n"),
            std::string::npos)
      << o;
  EXPECT_NE(o.find("env TEMP=C:\\orv-temp\n"), std::string::npos) << o;
  EXPECT_EQ(o.find("ORV_AGENT_SECRET"), std::string::npos) << o;
}

TEST(LocalCheckWin, BatchThroughCmdAndItsLeftoversEnd) {
  Scripts s;
  copySelf(s.file("sleeper.exe"));
  // Starts a long-running child in the background and exits at once.
  writeFile(s.file("disk check.bat"),
            "@echo off\r\n"
            "start \"\" /b \"" +
                s.file("sleeper.exe") +
                "\"\r\n"
                "echo 0 bat - from batch\r\n");
  auto spec = scriptCmd(s.file("disk check.bat"));
  limitBuf out(kLocalOutputMax);
  auto run = runCmd(Context::background().withTimeout(60s), spec, out);
  ASSERT_FALSE(run.err) << run.err.text();
  EXPECT_EQ(text(out), "0 bat - from batch\r\n");
  EXPECT_TRUE(gone(L"sleeper.exe"));
}

TEST(LocalCheckWin, DetachedChildrenOfABatchFileEndWithIt) {
  // Started detached, in a console of its own, or by a program that then
  // ends: none outlives the run.
  Scripts s;
  copySelf(s.file("sleeper.exe"));
  copySelf(s.file("detacher.exe"));
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"own console", "start \"\" \"" + s.file("sleeper.exe") + "\""},
      {"detached by a program", "\"" + s.file("detacher.exe") + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)sys::removeFile(s.file("sleeper.started"));
    // The batch file ends only once the sleeper has said it runs.
    writeFile(s.file("detach.bat"), "@echo off\r\n" + c.line +
                                        "\r\n:wait\r\nif not exist sleeper.started goto wait\r\n"
                                        "echo 0 bat - done\r\n");
    limitBuf out(kLocalOutputMax);
    auto run = runCmd(Context::background().withTimeout(60s), scriptCmd(s.file("detach.bat")), out);
    ASSERT_FALSE(run.err) << run.err.text();
    EXPECT_EQ(text(out), "0 bat - done\r\n");
    EXPECT_TRUE(gone(L"sleeper.exe"));
  }
}

TEST(LocalCheckWin, TimeLimitEndsScriptAndChildren) {
  Scripts s;
  copySelf(s.file("sleeper.exe"));
  writeFile(s.file("slow.cmd"), "@echo off\r\necho 0 early - x\r\n\"" + s.file("sleeper.exe") +
                                    "\"\r\necho 0 late - x\r\n");
  limitBuf out(kLocalOutputMax);
  auto t0 = std::chrono::steady_clock::now();
  auto run = runCmd(Context::background().withTimeout(1500ms), scriptCmd(s.file("slow.cmd")), out);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_TRUE(run.timedOut);
  EXPECT_EQ(text(out), "0 early - x\r\n");
  EXPECT_TRUE(gone(L"sleeper.exe"));
}

TEST(LocalCheckWin, OemOutputBecomesUtf8) {
  Scripts s;
  ASSERT_NE(sys::oemCodePage(), 0u);
  auto u = sys::fromCodePage(850, asBytes("Gr\x81\xE1"
                                          "e"));
  ASSERT_TRUE(u);
  EXPECT_EQ(*u,
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  auto oem = sys::fromCodePage(sys::oemCodePage(), asBytes("\x81"));
  ASSERT_TRUE(oem);
  // A batch file echoing bytes of the OEM code page.
  writeFile(s.file("oem.bat"), "@echo 0 oem - \x81\r\n");
  limitBuf out(kLocalOutputMax);
  auto run = runCmd(Context::background().withTimeout(60s), scriptCmd(s.file("oem.bat")), out);
  ASSERT_FALSE(run.err) << run.err.text();
  EXPECT_EQ(text(out), "0 oem - " + *oem + "\r\n");
}

TEST(LocalCheckWin, OpenForWritingIsRefused) {
  Scripts s;
  std::string path = s.file("busy.ps1");
  writeFile(path, "");
  HANDLE w = CreateFileW(sys::win::toWide(path)->c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  auto h = openNoFollow(path, false, true);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "file is open for writing by another program");
  CloseHandle(w);
  h = openNoFollow(path, false, true);
  ASSERT_TRUE(h) << h.error().text();
  // While the agent holds it, nobody opens it for writing.
  w = CreateFileW(sys::win::toWide(path)->c_str(), GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(w, INVALID_HANDLE_VALUE);
  if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
  EXPECT_EQ(openNoFollow(s.dir, false, false).error().text(), "not a regular file");
  EXPECT_EQ(openNoFollow(path, true, false).error().text(), "not a directory");
}

TEST(LocalCheckWin, OwnerReadFromTheHandle) {
  Scripts s;
  writeFile(s.file("a.ps1"), "");
  // The test's account (Wine: every owner) is no trusted one.
  auto r = checkScript(s.file("a.ps1"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("owned by "), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find(" (not SYSTEM or Administrators)"), std::string::npos);
}

TEST(LocalCheckWin, SymbolicLinksResolve) {
  Scripts s;
  EXPECT_FALSE(sys::mkdirAll(s.tmp.path() + "\\target", 0755));
  std::string target = s.tmp.path() + "\\target\\real.ps1";
  writeFile(target, "");
  auto link = sys::win::toWide(s.file("link.ps1"));
  if (!CreateSymbolicLinkW(link->c_str(), sys::win::toWide(target)->c_str(), 0))
    GTEST_SKIP() << "no symbolic links here: " << GetLastError();
  // Wine makes the link but cannot open it afterwards.
  if (GetFileAttributesW(link->c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "symbolic links do not open here";
  auto r = sys::resolveLinks(s.file("link.ps1"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, target);
}

}  // namespace
}  // namespace orv::agent
