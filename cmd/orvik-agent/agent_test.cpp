#include "cmd/orvik-agent/agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "internal/orvagent/server/server.h"
#include "internal/sys/fake/tempdir.h"
#include "internal/sys/fake/textfile.h"
#include "internal/sys/fs.h"

namespace orv::cmd {
namespace {

using namespace std::chrono_literals;

// Records what the agent asked of the parts it was given, in order.
struct Calls {
  std::mutex mu;
  std::vector<std::string> calls;
  void note(const std::string& c) {
    std::lock_guard lk(mu);
    calls.push_back(c);
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return calls;
  }
};

struct FakeUpdater : Updater {
  explicit FakeUpdater(Calls& c) : calls(c) {}
  UpdateStart start(const std::string& exe, const std::string& v) override {
    calls.note("start " + exe + " " + v);
    return UpdateStart{true, false, {}};
  }
  Error confirm(const std::string& exe, const std::string& v) override {
    calls.note("confirm " + exe + " " + v);
    return confirmErr;
  }
  Error rollback(const std::string& exe, const std::string& v) override {
    calls.note("rollback " + exe + " " + v);
    return Error();
  }
  Calls& calls;
  Error confirmErr;
};

// A host whose restarts fail (so the process stays) and whose stop request
// is the test's to give.
struct FakeHost : ProcessHost {
  explicit FakeHost(Calls& c) : calls(c) {}
  bool serviceMode() const override { return service; }
  Context baseContext() override { return base; }
  Error restart(const std::string& exe, const std::vector<std::string>& args) override {
    std::string line = "restart " + exe;
    for (const auto& a : args) line += " " + a;
    calls.note(line);
    return Error::make("cannot start " + exe);
  }
  Calls& calls;
  bool service = false;
  Context base = Context::background().withCancel();
};

// Plays the node side: the push task is given the server.
struct FnPush : PushTask {
  std::function<void(agent::Server&)> fn;
  void run(const Context&, agent::Server& s, const agent::PushTarget&, const Logger&) override {
    fn(s);
  }
};

struct NamedTask : AgentTask {
  NamedTask(Calls& c, std::string n) : calls(c), name(std::move(n)) {}
  void run(const Context& ctx, agent::Server&, const TaskEnv& env) override {
    calls.note(name + " " + env.exe);
    ctx.wait();
  }
  Calls& calls;
  std::string name;
};

class RunAgent : public ::testing::Test {
 protected:
  RunAgent() {
    parts_.host = host_;
    parts_.updater = updater_;
    parts_.push = push_;
  }
  // No listener: one push target, whose task is where the test acts.
  std::vector<std::string> args() {
    return {"--dir", dir_.path(), "--no-listen", "--connect", "abcdefghij012345@127.0.0.1:1"};
  }
  // Runs the agent with standard error captured into log_.
  int run(const std::string& exe, std::vector<std::string> a) {
    testing::internal::CaptureStderr();
    int rc = runAgent(exe, a, parts_);
    log_ = testing::internal::GetCapturedStderr();
    return rc;
  }
  void stopSoon() {
    push_->fn = [this](agent::Server&) { host_->base.cancel(); };
  }

  sys::TempDir dir_{"orv-agent-"};
  Calls calls_;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>(calls_);
  std::shared_ptr<FakeUpdater> updater_ = std::make_shared<FakeUpdater>(calls_);
  std::shared_ptr<FnPush> push_ = std::make_shared<FnPush>();
  AgentParts parts_;
  std::string log_;
};

// A stop within the first minute of a new version counts as a good start.
TEST_F(RunAgent, StopWhileAwaitingConfirmationConfirms) {
  stopSoon();
  EXPECT_EQ(run("/opt/orvik/orvik-agent", args()), 0) << log_;
  EXPECT_EQ(calls_.seen(), (std::vector<std::string>{"start /opt/orvik/orvik-agent 0.1.13",
                                                     "confirm /opt/orvik/orvik-agent 0.1.13"}));
  EXPECT_NE(log_.find("level=INFO msg=\"orvik-agent: stopping\"\n"), std::string::npos) << log_;
  EXPECT_NE(log_.find("level=INFO msg=\"orvik-agent: update confirmed\" version=0.1.13\n"),
            std::string::npos)
      << log_;
}

// A confirmation that fails leaves the new version unconfirmed: it is
// logged as the failure it is.
TEST_F(RunAgent, FailedConfirmationIsNotReportedAsConfirmed) {
  updater_->confirmErr = Error::make("marker: access denied");
  stopSoon();
  EXPECT_EQ(run("/opt/orvik/orvik-agent", args()), 0) << log_;
  EXPECT_EQ(log_.find("update confirmed"), std::string::npos) << log_;
  EXPECT_NE(log_.find("level=ERROR msg=\"orvik-agent: update confirmation failed\" "
                      "version=0.1.13 err=\"marker: access denied\"\n"),
            std::string::npos)
      << log_;
}

// A further update within that minute ends the wait without confirming; a
// new file that cannot be started is rolled back and the old one started,
// and when that fails too the agent ends with 1.
TEST_F(RunAgent, UpdateThatCannotStartIsRolledBack) {
  push_->fn = [](agent::Server& s) {
    s.config().OnUpdated("0.2.0");
    s.config().OnUpdated("0.3.0");  // the slot is taken: dropped
  };
  std::string exe = dir_.file("orvik-agent");
  std::vector<std::string> a = args();
  std::string again = "restart " + exe + " run";
  for (const auto& s : a) again += " " + s;
  EXPECT_EQ(run(exe, a), 1) << log_;
  EXPECT_EQ(calls_.seen(), (std::vector<std::string>{"start " + exe + " 0.1.13", again,
                                                     "rollback " + exe + " 0.2.0", again}));
  size_t restarting =
      log_.find("level=INFO msg=\"orvik-agent: restarting after update\" version=0.2.0\n");
  size_t failed = log_.find(
      "level=ERROR msg=\"orvik-agent: starting the new version failed - restoring the previous "
      "one\" err=");
  size_t restart = log_.find("level=ERROR msg=\"orvik-agent: restart\" err=");
  ASSERT_NE(restarting, std::string::npos) << log_;
  ASSERT_NE(failed, std::string::npos) << log_;
  ASSERT_NE(restart, std::string::npos) << log_;
  EXPECT_LT(restarting, failed);
  EXPECT_LT(failed, restart);
  EXPECT_EQ(log_.find("orvik-agent: stopping"), std::string::npos) << log_;
}

// The status file and the tray keeper run only for the service, and the
// tray keeper not with --no-tray.
TEST_F(RunAgent, BackgroundTasksFollowServiceModeAndNoTray) {
  struct Case {
    bool service;
    bool noTray;
    std::vector<std::string> tasks;
  };
  const std::string exe = "/opt/orvik/orvik-agent";
  for (const Case& c : {Case{false, false, {}}, Case{true, false, {"status " + exe, "tray " + exe}},
                        Case{true, true, {"status " + exe}}}) {
    Calls tasks;
    host_->service = c.service;
    host_->base = Context::background().withCancel();
    parts_.statusTask = std::make_shared<NamedTask>(tasks, "status");
    parts_.trayKeeper = std::make_shared<NamedTask>(tasks, "tray");
    push_->fn = [&](agent::Server&) { host_->base.cancel(); };
    std::vector<std::string> a = args();
    if (c.noTray) a.push_back("--no-tray");
    EXPECT_EQ(run(exe, a), 0) << log_;
    std::vector<std::string> seen = tasks.seen();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.tasks) << "service " << c.service << " no-tray " << c.noTray;
  }
}

// A kill can leave the host key's and the keys file's temporary files (a
// whole private key, whole copies of the keys) and a partly received update
// behind: the next start removes exactly those, each beside its own file.
TEST_F(RunAgent, StaleTemporaryFilesAreRemoved) {
  sys::TempDir prog;
  std::string exe = prog.file("orvik-agent");
  sys::writeText(exe, "program");
  const std::vector<std::string> stale = {
      dir_.file(".hostkey.tmp-123"), dir_.file(".hostkey.tmp-4294967295"), dir_.file(".keys.tmp-5"),
      prog.file(".orvik-agent.new-77")};
  const std::vector<std::string> kept = {
      dir_.file(".hostkey.tmp-"),      dir_.file(".hostkey.tmp-12a"),
      dir_.file("hostkey.tmp-7"),      dir_.file(".hostkey.tmp-9.bak"),
      dir_.file(".other.tmp-5"),       dir_.file(".orvik-agent.new-77"),
      prog.file(".orvik-agent.tmp-1"), prog.file(".keys.tmp-5"),
      prog.file(".orvik-agent.new-")};
  for (const auto& p : stale) sys::writeText(p, "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  for (const auto& p : kept) sys::writeText(p, "x");
  sys::TempDir elsewhere;
  sys::writeText(elsewhere.file(".hostkey.tmp-1"), "x");
  stopSoon();
  EXPECT_EQ(run(exe, args()), 0) << log_;
  for (const auto& p : stale) {
    EXPECT_FALSE(sys::statNoFollow(p)->exists) << p;
    EXPECT_NE(log_.find("msg=\"orvik-agent: stale temporary file removed\" file=" + p),
              std::string::npos)
        << log_;
  }
  for (const auto& p : kept) EXPECT_TRUE(sys::statNoFollow(p)->exists) << p;
  EXPECT_TRUE(sys::statNoFollow(elsewhere.file(".hostkey.tmp-1"))->exists);
  EXPECT_TRUE(sys::statNoFollow(dir_.file("hostkey"))->isRegular);
}

}  // namespace
}  // namespace orv::cmd
