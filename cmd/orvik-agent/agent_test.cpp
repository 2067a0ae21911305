#include "cmd/orvik-agent/agent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "internal/orvagent/server.h"

namespace orv::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records what the agent asked of the update machinery and plays the node
// side through the push task, which is given the server.
struct Update {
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

class RunAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ =
        (fs::temp_directory_path() / ("orv-agent-" + std::to_string(rd()) + std::to_string(rd())))
            .string();
    fs::create_directories(dir_);
    AgentHooks& h = agentHooks();
    h.updateStart = [this](const std::string& exe, const std::string& v) {
      up_.note("start " + exe + " " + v);
      return UpdateStart{true, false, {}};
    };
    h.confirmUpdate = [this](const std::string& exe, const std::string& v) {
      up_.note("confirm " + exe + " " + v);
      return Error();
    };
    h.rollbackUpdate = [this](const std::string& exe, const std::string& v) {
      up_.note("rollback " + exe + " " + v);
      return Error();
    };
    h.baseContext = [this] { return base_; };
  }
  void TearDown() override {
    agentHooks() = AgentHooks{};
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // No listener: one push target, whose task is where the test acts.
  std::vector<std::string> args() {
    return {"--dir", dir_, "--no-listen", "--connect", "abcdefghij012345@127.0.0.1:1"};
  }

  std::string dir_;
  Update up_;
  Context base_ = Context::background().withCancel();
};

// A stop within the first minute of a new version counts as a good start.
TEST_F(RunAgent, StopWhileAwaitingConfirmationConfirms) {
  agentHooks().push = [this](const Context&, agent::Server&, const agent::PushTarget&) {
    std::this_thread::sleep_for(100ms);
    base_.cancel();
  };
  testing::internal::CaptureStderr();
  int rc = runAgent("/opt/orvik/orvik-agent", args());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0) << log;
  EXPECT_EQ(up_.seen(), (std::vector<std::string>{"start /opt/orvik/orvik-agent 0.1.13",
                                                  "confirm /opt/orvik/orvik-agent 0.1.13"}));
  EXPECT_NE(log.find("level=INFO msg=\"orvik-agent: stopping\"\n"), std::string::npos) << log;
}

// A further update within that minute ends the wait without confirming; a
// new file that cannot be started is rolled back and the old one started,
// and when that fails too the agent ends with 1.
TEST_F(RunAgent, UpdateThatCannotStartIsRolledBack) {
  agentHooks().push = [](const Context&, agent::Server& s, const agent::PushTarget&) {
    s.config().OnUpdated("0.2.0");
    s.config().OnUpdated("0.3.0");  // the slot is taken: dropped
  };
  std::string exe = (fs::path(dir_) / "missing" / "orvik-agent").string();
  testing::internal::CaptureStderr();
  int rc = runAgent(exe, args());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 1) << log;
  EXPECT_EQ(up_.seen(),
            (std::vector<std::string>{"start " + exe + " 0.1.13", "rollback " + exe + " 0.2.0"}));
  size_t restarting =
      log.find("level=INFO msg=\"orvik-agent: restarting after update\" version=0.2.0\n");
  size_t failed = log.find(
      "level=ERROR msg=\"orvik-agent: starting the new version failed - restoring the previous "
      "one\" err=");
  size_t restart = log.find("level=ERROR msg=\"orvik-agent: restart\" err=");
  ASSERT_NE(restarting, std::string::npos) << log;
  ASSERT_NE(failed, std::string::npos) << log;
  ASSERT_NE(restart, std::string::npos) << log;
  EXPECT_LT(restarting, failed);
  EXPECT_LT(failed, restart);
  EXPECT_EQ(log.find("orvik-agent: stopping"), std::string::npos) << log;
}

}  // namespace
}  // namespace orv::cmd
