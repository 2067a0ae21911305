/*
 * Drives the local check runner with real shell scripts, or with a replaced process start, and
 * compares the checks and notes in the report. A case fills a temporary local.d, sets the
 * fixture's directory and tuning, calls start and then query, which pairs begin with finish.
 * Directory and tuning must be set before start, which hands them to the runner. Intervals follow
 * a counter the test advances, while waits and the time limit per script pass in real time.
 */
#ifndef _WIN32
#include "internal/orvagent/local/localrunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/base/logrecords_test.h"
#include "internal/orvagent/local/localfixture_test.h"
#include "internal/sys/fs.h"

namespace orv::agent {
namespace {

using namespace std::chrono_literals;

using Logs = LogRecords;

// A local check directory with a runner over it and a clock the test moves.
struct RunnerFixture {
  LocalFixture fx;
  std::string dir = fx.mkdir("local.d", 0755);
  Logs logs;
  std::atomic<int64_t> ms{1000000};
  LocalRunnerTuning tuning;
  std::shared_ptr<LocalRunner> runner;

  RunnerFixture() {
    tuning.now = [this] { return SteadyClock::time_point(milliseconds(ms.load())); };
  }
  ~RunnerFixture() {
    // The destructor body runs before the members go, so scripts still running are ended while the
    // fixture's files and logs exist.
    if (runner) runner->close();
  }
  void start() { runner = newLocalRunner(dir, logs.logger(), tuning); }
  // A shell script the host build runs as an .exe script.
  void script(const std::string& rel, const std::string& body) {
    fx.write("local.d/" + rel, "#!/bin/sh\n" + body, 0755);
  }
  // The wait bounds finish alone. A script that outlasts it goes on running, so a later query can
  // pick up its result.
  proto::Report query(Duration wait = 20s) {
    auto round = runner->begin();
    proto::Report rep;
    runner->finish(round, Context::background().withTimeout(wait), rep);
    return rep;
  }
};

std::vector<std::string> notes(const proto::Report& r) {
  std::vector<std::string> out;
  for (const auto& n : r.Notes) {
    EXPECT_EQ(n.Section, "local");
    out.push_back(n.Note);
  }
  return out;
}

// Two of the three lines become checks and the third is counted in a note. The state of the P line
// is worked out from its levels: 4 is past the first level 3 but below the second level 10, which
// gives state 1.
TEST(LocalRunner, GoodScriptLinesBecomeChecks) {
  RunnerFixture f;
  f.script("good.exe",
           "echo '0 Disk free=12.5GB;5:;2: 12.5 GB free'\n"
           "echo 'P \"My service\" count=4;3;10 four items'\n"
           "echo 'not a check'\n");
  f.start();
  auto rep = f.query();
  ASSERT_EQ(rep.Local.size(), 2u);
  EXPECT_EQ(rep.Local[0].Name, "Disk");
  EXPECT_EQ(rep.Local[0].Script, "good.exe");
  EXPECT_EQ(rep.Local[0].Metrics.size(), 1u);
  EXPECT_EQ(rep.Local[1].Name, "My service");
  EXPECT_EQ(rep.Local[1].State, 1);
  EXPECT_EQ(notes(rep), std::vector<std::string>{"good.exe: 1 unreadable lines"});
}

TEST(LocalRunner, NoDirectoryNoNotes) {
  RunnerFixture f;
  f.dir = f.fx.path("absent");
  f.start();
  auto rep = f.query();
  EXPECT_TRUE(rep.Local.empty());
  EXPECT_TRUE(rep.Notes.empty());
}

// The refusals cover a wrong extension, a mode that lets others write, a foreign owner and a
// folder name that is no interval. The notes come sorted by name, whatever the order of creation.
TEST(LocalRunner, RejectsAreNotedEveryTimeAndLoggedOnce) {
  RunnerFixture f;
  f.fx.write("local.d/readme.txt", "", 0644);
  f.script("world.exe", "echo '0 a -'\n");
  ::chmod(f.fx.path("local.d/world.exe").c_str(), 0757);
  f.script("foreign.exe", "echo '0 a -'\n");
  f.fx.foreign(f.fx.path("local.d/foreign.exe"));
  f.fx.mkdir("local.d/old", 0755);
  f.start();
  const std::vector<std::string> want = {
      "foreign.exe ignored: owned by nobody (not SYSTEM or Administrators)",
      "old ignored: folder name is not a number of seconds (1 to 86400)",
      "readme.txt ignored: unsupported file type - use .ps1, .bat, .cmd or .exe",
      "world.exe ignored: writable by Everyone",
  };
  for (int i = 0; i < 3; ++i) {
    auto rep = f.query();
    EXPECT_TRUE(rep.Local.empty());
    EXPECT_EQ(notes(rep), want);
  }
  // Three queries with four refusals give twelve notes but four log lines: a reason is logged when
  // it first appears, not on each query.
  EXPECT_EQ(f.logs.count("orvik-agent: local.d: not run"), 4u);
  EXPECT_EQ(f.logs.count("reason=\"old ignored: folder name"), 1u);
  EXPECT_EQ(f.logs.count("reason=\"readme.txt ignored: unsupported"), 1u);

  // Gone for one query, then back: logged again.
  EXPECT_FALSE(sys::removeFile(f.fx.path("local.d/readme.txt")));
  // Lets the runner see a listing without the file. Without this query the file would never seem
  // gone and the count below would stay at 1.
  f.query();
  f.fx.write("local.d/readme.txt", "", 0644);
  f.query();
  EXPECT_EQ(f.logs.count("reason=\"readme.txt ignored: unsupported"), 2u);
}

// One note for the directory stands in for its content: good.exe has an acceptable mode of its
// own, yet it neither runs nor gets a note.
TEST(LocalRunner, WeakDirectoryIsIgnored) {
  RunnerFixture f;
  ::chmod(f.dir.c_str(), 0757);
  f.script("good.exe", "echo '0 a -'\n");
  f.start();
  auto rep = f.query();
  EXPECT_TRUE(rep.Local.empty());
  EXPECT_EQ(notes(rep), std::vector<std::string>{"local.d ignored: writable by Everyone"});
  f.query();
  EXPECT_EQ(f.logs.count("local.d ignored"), 1u);
}

TEST(LocalRunner, IntervalDirectoriesRunOncePerInterval) {
  RunnerFixture f;
  // Lies beside local.d, not in it, so the runner does not list it as a script.
  std::string counter = f.fx.path("runs");
  f.fx.mkdir("local.d/60", 0755);
  for (const char* d : {"0", "86401", "abc", ".hidden", "86400", "007"}) {
    if (std::string(d) != "86400" && std::string(d) != "007") {
      f.fx.mkdir(std::string("local.d/") + d, 0755);
      f.script(std::string(d) + "/x.exe", "echo '0 never -'\n");
    }
  }
  f.fx.mkdir("local.d/86400", 0755);
  f.fx.mkdir("local.d/007", 0755);
  f.script("86400/day.exe", "echo '0 day -'\n");
  f.script("007/bond.exe", "echo '0 bond -'\n");
  // Each run appends a line and prints the line count, so the check's text tells how often the
  // script has run.
  f.script("60/minute.exe",
           "echo x >> '" + counter + "'\necho \"0 runs - $(wc -l < '" + counter + "')\"\n");
  f.script(".skipped.exe", "echo '0 never -'\n");
  // The extension .exe~ would earn an unsupported-type note if the name were not skipped first;
  // the exact note list below rules that out.
  f.script("backup.exe~", "echo '0 never -'\n");
  f.start();

  auto rep = f.query();
  ASSERT_EQ(rep.Local.size(), 3u) << ::testing::PrintToString(notes(rep));
  EXPECT_EQ(rep.Local[0].Script, "007/bond.exe");
  EXPECT_EQ(rep.Local[1].Script, "60/minute.exe");
  EXPECT_EQ(rep.Local[1].Text, "1");
  EXPECT_EQ(rep.Local[2].Script, "86400/day.exe");
  // Folders that are no interval are named; hidden ones are not.
  const std::string noNumber = " ignored: folder name is not a number of seconds (1 to 86400)";
  EXPECT_EQ(notes(rep),
            (std::vector<std::string>{"0" + noNumber, "86401" + noNumber, "abc" + noNumber}));

  // Five steps of 10 s reach 50 s, short of the interval of 60 s, so the text stays at 1. The
  // sixth step below makes the script due and the text turns to 2.
  for (int i = 0; i < 5; ++i) {  // every 10 s within the minute: the stored result
    f.ms += 10000;
    rep = f.query();
    ASSERT_EQ(rep.Local.size(), 3u);
    EXPECT_EQ(rep.Local[1].Text, "1");
  }
  f.ms += 10000;  // 60 s after the run ended
  rep = f.query();
  ASSERT_EQ(rep.Local.size(), 3u);
  EXPECT_EQ(rep.Local[1].Text, "2");
}

TEST(LocalRunner, FirstRunNoteUntilTheResultIsThere) {
  RunnerFixture f;
  // The script polls for this file and ends only once it exists, so the test decides when the
  // first run finishes.
  std::string gate = f.fx.path("gate");
  f.script("slow.exe",
           "while [ ! -e '" + gate + "' ]; do sleep 0.05; done\necho '0 slow - done'\n");
  f.start();
  auto rep = f.query(100ms);
  EXPECT_TRUE(rep.Local.empty());
  EXPECT_EQ(notes(rep),
            std::vector<std::string>{
                "slow.exe: running for the first time - result follows with the next query"});
  // Still running: the next query does not start it again and waits for nothing.
  rep = f.query(100ms);
  EXPECT_EQ(notes(rep).size(), 1u);
  f.fx.write("gate", "", 0644);
  // The run ends; a query after it reports it (and starts the next run).
  for (int i = 0; i < 200 && rep.Local.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    rep = f.query(100ms);
  }
  ASSERT_EQ(rep.Local.size(), 1u);
  EXPECT_EQ(rep.Local[0].Text, "done");
  EXPECT_TRUE(rep.Notes.empty());
}

// The background sleep inherits the script's output, so ending the shell alone could leave that
// output open for 60 s. The bound of 20 s shows that the children are ended too. It is taken on
// the real clock, as the fixture's clock stands still here.
TEST(LocalRunner, TimeLimitStopsTheTreeAndKeepsPartialOutput) {
  RunnerFixture f;
  f.tuning.limit = 1s;
  f.script("hang.exe", "echo '0 before - partial'\nsleep 60 &\nsleep 60\necho '0 after -'\n");
  f.start();
  auto t0 = SteadyClock::now();
  auto rep = f.query(30s);
  EXPECT_LT(SteadyClock::now() - t0, 20s);
  ASSERT_EQ(rep.Local.size(), 1u);
  EXPECT_EQ(rep.Local[0].Text, "partial");
  EXPECT_EQ(notes(rep),
            std::vector<std::string>{"hang.exe: time limit of 1 s exceeded - script stopped"});
}

// One check line is 23 bytes with its line feed, so the loop prints 2000 times 23, or 46,000
// bytes, and the zero bytes then carry the output past 65536.
TEST(LocalRunner, OutputIsBoundedToWholeLines) {
  RunnerFixture f;
  // 70,000 bytes of checks, then endless binary output without line feeds.
  f.script("big.exe",
           "i=0; while [ $i -lt 2000 ]; do echo '0 n - 0123456789012345'; i=$((i+1)); done\n"
           "head -c 100000 /dev/zero\n");
  f.start();
  auto rep = f.query();
  EXPECT_EQ(rep.Local.size(), 1000u);
  EXPECT_EQ(notes(rep),
            (std::vector<std::string>{"big.exe: output larger than 65536 bytes - truncated",
                                      "big.exe: 1 unreadable lines"}));
}

TEST(LocalRunner, ScriptSeesOnlyTheKeptEnvironment) {
  RunnerFixture f;
  setenv("ORV_AGENT_SECRET", "s3cret", 1);
  setenv("TEMP", "/tmp/orv-temp", 1);
  f.script("env.exe",
           "echo \"0 path - $PATH\"\necho \"0 temp - $TEMP\"\necho \"0 secret - "
           "${ORV_AGENT_SECRET:-none}\"\n"
           "echo \"0 cwd - $(pwd)\"\n");
  f.start();
  auto rep = f.query();
  // Unset before the first ASSERT, which leaves the test on failure and would otherwise leave the
  // variables set for later cases.
  unsetenv("ORV_AGENT_SECRET");
  unsetenv("TEMP");
  ASSERT_EQ(rep.Local.size(), 4u) << ::testing::PrintToString(notes(rep));
  EXPECT_EQ(rep.Local[0].Text, "/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(rep.Local[1].Text, "/tmp/orv-temp");
  EXPECT_EQ(rep.Local[2].Text, "none");
  EXPECT_EQ(rep.Local[3].Text, f.dir);
}

// The process start replaced: a run that takes a moment and counts how many
// are under way at once.
struct Counting {
  std::atomic<int> now{0}, most{0}, total{0};
  // The returned function keeps this, so the Counting object must outlive the runs made through
  // it.
  std::function<ScriptRun(const Context&, const sys::ChildSpec&, limitBuf&)> exec(Duration d) {
    return [this, d](const Context& ctx, const sys::ChildSpec& spec, limitBuf& out) {
      int n = ++now;
      // Raises most to n without a lock. With most at 2 and n at 3 the exchange stores 3; if
      // another thread has stored 4 meanwhile, the exchange fails, loads 4 into m and the loop
      // ends.
      for (int m = most; n > m && !most.compare_exchange_weak(m, n);) {
      }
      ++total;
      // Ends early when ctx does, which is how close can stop a run of one hour.
      ctx.sleepFor(d);
      --now;
      std::string line = "0 " + sys::baseName(spec.program) + " -\n";
      out.write(asBytes(line));
      return ScriptRun{};
    };
  }
};

// At 100 ms a run, ten scripts compete for the default four slots. The upper bound proves the
// limit, and the lower bound of 2 proves that the runs do overlap.
TEST(LocalRunner, AtMostFourScriptsAtOnce) {
  RunnerFixture f;
  Counting c;
  f.tuning.exec = c.exec(100ms);
  for (int i = 0; i < 10; ++i) f.script("s" + std::to_string(i) + ".exe", "");
  f.start();
  auto rep = f.query();
  EXPECT_EQ(rep.Local.size(), 10u);
  EXPECT_EQ(c.total, 10);
  EXPECT_LE(c.most, 4);
  EXPECT_GE(c.most, 2);
}

TEST(LocalRunner, SixtyFourScriptsAtMost) {
  RunnerFixture f;
  Counting c;
  f.tuning.exec = c.exec(0ms);
  // Two digits keep name order equal to number order, so the 64 scripts kept are s00 to s63;
  // unpadded, s10 would sort before s2.
  for (int i = 0; i < 70; ++i) f.script(strf("s%02d.exe", i), "");
  f.start();
  auto rep = f.query();
  EXPECT_EQ(rep.Local.size(), 64u);
  EXPECT_EQ(rep.Local.back().Name, "s63.exe");
  EXPECT_EQ(notes(rep), std::vector<std::string>{"more than 64 scripts - rest ignored"});
}

TEST(LocalRunner, CloseEndsRunningAndWaitingScripts) {
  RunnerFixture f;
  f.tuning.slots = 1;
  Counting c;
  f.tuning.exec = c.exec(1h);  // only the stop ends it
  for (const char* n : {"a.exe", "b.exe", "c.exe"}) f.script(n, "");
  f.start();
  auto round = f.runner->begin();
  // Waits up to about 2 s, 400 times 5 ms, for a run to be under way; closing earlier could find
  // no script started.
  for (int i = 0; i < 400 && c.now == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(c.now, 1);
  f.runner->close();  // returns once every task has ended
  EXPECT_EQ(c.now, 0);
  proto::Report rep;
  f.runner->finish(round, Context::background().withTimeout(1s), rep);
  EXPECT_EQ(rep.Local.size(), 1u);  // the one that ran until the stop
  auto n = notes(rep);
  // Which script gets the single slot is not fixed, so the notes for all three names are added up:
  // one ran and two were still waiting.
  EXPECT_EQ(std::count(n.begin(), n.end(), "b.exe: not run (agent stopping)") +
                std::count(n.begin(), n.end(), "c.exe: not run (agent stopping)") +
                std::count(n.begin(), n.end(), "a.exe: not run (agent stopping)"),
            2);
  // After close: stored results are still reported, nothing starts.
  rep = f.query(1s);
  EXPECT_EQ(c.total, 1);
  // c is declared after f and so destroyed first. The runner, whose exec points into c, is
  // therefore dropped here, and the fixture's destructor then finds it null and skips close.
  f.runner.reset();
}

TEST(LocalRunner, ScriptIsCheckedAgainBeforeEachRun) {
  RunnerFixture f;
  f.script("later.exe", "echo '0 a -'\n");
  f.start();
  auto round = f.runner->begin();
  proto::Report rep;
  f.runner->finish(round, Context::background().withTimeout(20s), rep);
  ASSERT_EQ(rep.Local.size(), 1u);
  // Listed as good, then made writable before its run starts: the listing
  // check and the run check both see it.
  ::chmod(f.fx.path("local.d/later.exe").c_str(), 0757);
  rep = f.query();
  EXPECT_EQ(notes(rep), std::vector<std::string>{"later.exe ignored: writable by Everyone"});
}

TEST(LocalRunner, AReportHoldsAtMost2000Checks) {
  // Three scripts of 700 checks each: the first 2000 stay, in script
  // order, and one note says the rest went; the scripts' own notes stay.
  RunnerFixture f;
  f.tuning.exec = [](const Context&, const sys::ChildSpec& spec, limitBuf& out) {
    std::string text;
    for (int i = 0; i < 700; ++i)
      text += strf("0 %s-%d -\n", sys::baseName(spec.program).c_str(), i);
    out.write(asBytes(text + "not a check\n"));
    return ScriptRun{};
  };
  for (const char* n : {"a.exe", "b.exe", "c.exe"}) f.script(n, "");
  f.start();
  (void)f.query();  // the first results follow with the next query
  auto rep = f.query();
  ASSERT_EQ(rep.Local.size(), 2000u);
  EXPECT_EQ(rep.Local[0].Name, "a.exe-0");
  // The 700 checks each of a.exe and b.exe leave room for 600 of c.exe, numbered 0 to 599, so
  // index 1999 holds c.exe-599.
  EXPECT_EQ(rep.Local[1999].Name, "c.exe-599");
  EXPECT_EQ(notes(rep),
            (std::vector<std::string>{"more than 2000 local checks - rest dropped",
                                      "a.exe: 1 unreadable lines", "b.exe: 1 unreadable lines",
                                      "c.exe: 1 unreadable lines"}));
}

TEST(LocalRunner, TheRunStartsTheFileThatWasChecked) {
  // Between the check right before the run and the start, the checked
  // script is replaced by a link to a world-writable file: what runs is
  // still the script that passed.
  RunnerFixture f;
  f.script("good.exe", "echo '0 checked -'\n");
  std::string bad = f.fx.write("bad.exe", "#!/bin/sh\necho '2 unchecked -'\n", 0777);
  f.fx.symlink(bad, "swap.lnk");
  std::atomic<int> swaps{0};
  f.tuning.exec = [&](const Context& ctx, const sys::ChildSpec& spec, limitBuf& out) {
    // Only the first run swaps. The rename moves the link itself, not its target, and replaces
    // good.exe in one step, after the runner's check and before runCmd starts the program.
    if (swaps++ == 0) std::filesystem::rename(f.fx.path("swap.lnk"), f.fx.path("local.d/good.exe"));
    return runCmd(ctx, spec, out);
  };
  f.start();
  auto rep = f.query();
  ASSERT_EQ(swaps, 1);
  ASSERT_EQ(rep.Local.size(), 1u);
  EXPECT_EQ(rep.Local[0].Name, "checked");
  // The next listing follows the link to the weak file and runs nothing.
  rep = f.query();
  EXPECT_TRUE(rep.Local.empty());
  EXPECT_EQ(notes(rep), std::vector<std::string>{"good.exe ignored: writable by Everyone"});
}

}  // namespace
}  // namespace orv::agent

#else
#include <gtest/gtest.h>

TEST(LocalRunner, HostOnly) {
  GTEST_SKIP() << "the cases run shell scripts as the host build's .exe stand-ins; the runner on "
                  "Windows is tested by local/win32/localcheck_test.cpp";
}
#endif
