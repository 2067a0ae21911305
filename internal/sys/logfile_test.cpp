// Log files opened for appending, and standard error turned into a pipe
// that no child process keeps open.
#include "internal/sys/logfile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "internal/sys/child.h"
#include "internal/sys/env.h"
#include "internal/sys/fake/tempdir.h"
#include "internal/sys/fs.h"

using namespace orv;
using namespace orv::sys;

namespace {

ByteView bv(const std::string& s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string get(const std::string& path) {
  auto b = readFile(path);
  return b ? std::string(b->begin(), b->end()) : "<absent>";
}

}  // namespace

TEST(AppendFile, AppendsAndTruncates) {
  TempDir t;
  std::string p = t.file("agent.log");
  {
    auto f = AppendFile::open(p, false);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(*f->size(), 0u);
    EXPECT_EQ(*f->write(bv("one\n")), 4u);
  }
  {
    auto f = AppendFile::open(p, false);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f->size(), 4u);
    ASSERT_TRUE(f->write(bv("two\n")));
  }
  EXPECT_EQ(get(p), "one\ntwo\n");
  {
    auto f = AppendFile::open(p, true);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(*f->size(), 0u);
    ASSERT_TRUE(f->write(bv("three\n")));
  }
  EXPECT_EQ(get(p), "three\n");
  EXPECT_FALSE(AppendFile::open(t.file("no/such/dir/agent.log"), false));
}

// Runs last in its program: standard error stays on the null device after.
TEST(StderrPipe, CarriesRecordsAndEndsWhileAChildRuns) {
  auto pipe = redirectStderr();
  ASSERT_TRUE(pipe) << pipe.error().text();
  std::string got;
  std::atomic<bool> eof{false};
  std::thread reader([&] {
    uint8_t buf[256];
    for (;;) {
      auto n = (*pipe)->read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    eof = true;
  });
  std::string line = "time=x level=INFO msg=\"orvik-agent: running\"\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);

  // A child started now must not hold the write end open.
  std::atomic<bool> childDone{false};
  std::thread child([&] {
    ChildSpec spec;
#ifdef _WIN32
    auto sysDir = knownFolder(KnownFolder::System);
    spec.program = joinPath(sysDir ? *sysDir : "C:\\Windows\\System32", "ping.exe");
    spec.args = {"-n", "3", "127.0.0.1"};
#else
    spec.program = "/bin/sleep";
    spec.args = {"2"};
#endif
    spec.stdoutMode = ChildOut::Discard;
    (void)runChild(Context::background(), spec);
    childDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  (*pipe)->closeWriteEnd();
  reader.join();
  bool endedFirst = !childDone.load();
  child.join();
  EXPECT_TRUE(eof.load());
  EXPECT_TRUE(endedFirst) << "the pipe stayed open until the child ended";
  EXPECT_EQ(got, line);
}

namespace {

// The test program doubles as a crashing program: with ORV_CRASH_HELPER set
// to "KIND FILE" it sets FILE as its crash log and fails that way.
const bool crashHelperChecked = [] {
  const char* h = std::getenv("ORV_CRASH_HELPER");
  if (!h) return true;
  std::string spec = h;
  std::string kind = spec.substr(0, spec.find(' '));
  if (setCrashLog(spec.substr(spec.find(' ') + 1))) std::exit(9);
  if (kind == "throw") throw std::runtime_error("boom");
#ifndef _WIN32
  if (kind == "segv") std::raise(SIGSEGV);
#endif
  std::exit(8);
}();

}  // namespace

TEST(CrashLog, FatalFailuresGoToTheFileAndStandardError) {
  struct Case {
    const char* kind;
    const char* report;
  };
  std::vector<Case> cases = {{"throw", "orvik-agent: fatal: uncaught exception: boom"}};
#ifndef _WIN32
  cases.push_back({"segv", "orvik-agent: fatal: segmentation fault"});
#endif
  TempDir d;
  std::string log = d.file("crash.log");
  std::string before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ChildSpec spec;
    spec.program = selfPath();
    std::vector<std::string> env = environList();
    env.push_back(std::string("ORV_CRASH_HELPER=") + c.kind + " " + log);
    spec.env = env;
    spec.stderrMode = ChildOut::Capture;
    auto r = runChild(Context::background().withTimeout(std::chrono::seconds(60)), spec);
    ASSERT_TRUE(r.started) << r.err.text();
    EXPECT_NE(r.exitCode, 0);
    std::string err(r.errOut.begin(), r.errOut.end());
    EXPECT_NE(err.find(c.report), std::string::npos) << err;
    std::ifstream f(log, std::ios::binary);
    std::stringstream all;
    all << f.rdbuf();
    std::string text = all.str();
    // Appended: what an earlier crash wrote stays in front.
    EXPECT_EQ(text.rfind(before, 0), 0u) << text;
    EXPECT_NE(text.find(c.report, before.size()), std::string::npos) << text;
    before = text;
  }
#ifndef _WIN32
  EXPECT_EQ(statNoFollow(log)->mode & 0777, 0600u);
#endif
}
