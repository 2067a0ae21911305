// The keys and update commands through the server's session handler, with a
// node played over a fake transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "internal/orvagent/server/testserver_test.h"
#include "internal/orvagent/update/releasesign.h"
#include "internal/orvagent/update/update.h"
#include "internal/orvproto/json.h"
#include "internal/sys/fs.h"

namespace orv::agent {
namespace {

using namespace srvtest;
using sys::readText;

void sendData(Client& c, uint32_t id, std::string_view data) {
  Writer w;
  w.u8(ssh::kMsgChannelData).u32(c.ids[id]).string(data);
  c.send(w);
}

void sendEof(Client& c, uint32_t id) {
  Writer w;
  w.u8(ssh::kMsgChannelEof).u32(c.ids[id]);
  c.send(w);
}

TEST(CommandDeadline, KeysAndUpdateEndWithoutAnAnswer) {
  Fixture f([](Config& c) {
    c.KeysTimeout = 300ms;
    c.UpdateTimeout = 300ms;
    c.ReleaseKeys = {Bytes(32, 1)};
  });
  const std::string keysBefore = readText(f.keysPath);
  for (const char* cmd : {"keys", "update"}) {
    SCOPED_TRACE(cmd);
    Client c(f);
    ASSERT_TRUE(c.openSession(1));
    c.exec(1, cmd);
    sendData(c, 1, "{\"version\":");  // and then nothing more
    auto start = SteadyClock::now();
    Answer a = c.read(5000ms);
    EXPECT_TRUE(a.closed);
    EXPECT_GE(SteadyClock::now() - start, 250ms);
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(a.err, "");
    EXPECT_FALSE(a.status.has_value());
  }
  EXPECT_EQ(readText(f.keysPath), keysBefore);
  EXPECT_TRUE(f.rec.with("keys refused").empty());
  EXPECT_TRUE(f.rec.with("update refused").empty());
}

// The requesting key is gone from the file between the command's start and
// its lookup (another session replaced the file): it must not be taken for
// an unrestricted key.
TEST(KeysCommand, RequestingKeyRemovedMeanwhileIsRefused) {
  Fixture f;
  Client c(f);
  ASSERT_TRUE(c.openSession(1));
  c.exec(1, "keys");
  ASSERT_EQ(c.next()[0], ssh::kMsgChannelSuccess);  // the exec check has passed
  const std::string other =
      ssh::PrivateKey::generateEd25519("other")->publicKey().authorizedKey() + " other\n";
  writeText(f.keysPath, other);
  f.impl().keys().invalidate();
  sendData(c, 1, other);
  sendEof(c, 1);
  Answer a = c.read();
  EXPECT_EQ(a.out, "{\"ok\":false,\"error\":\"key no longer allowed\"}\n");
  EXPECT_EQ(a.status, 1u);
  EXPECT_EQ(readText(f.keysPath), other);
  EXPECT_EQ(f.rec.with("keys refused").size(), 1u);
}

// A node that closes the channel right after its key list: the list is
// whole only when its EOF came first. A list cut off by the CLOSE must not
// replace the file, and the log says it was refused; no answer goes out
// either way (our CLOSE answers the node's).
TEST(KeysCommand, ListCutOffByCloseWithoutEofIsNotTaken) {
  struct Case {
    const char* name;
    bool eof;
  };
  for (const Case& k : {Case{"EOF, then CLOSE", true}, Case{"CLOSE without EOF", false}}) {
    SCOPED_TRACE(k.name);
    Fixture f;
    const std::string mine = f.user.publicKey().authorizedKey() + " node-a\n";
    const std::string other =
        ssh::PrivateKey::generateEd25519("other")->publicKey().authorizedKey() + " other\n";
    writeText(f.keysPath, mine + other);
    f.impl().keys().invalidate();
    Client c(f);
    ASSERT_TRUE(c.openSession(1));
    c.exec(1, "keys");
    ASSERT_EQ(c.next()[0], ssh::kMsgChannelSuccess);
    sendData(c, 1, mine);  // a whole list with its EOF, or the first line of two
    if (k.eof) sendEof(c, 1);
    Writer w;
    w.u8(ssh::kMsgChannelClose).u32(c.ids[1]);
    c.send(w);
    EXPECT_TRUE(c.read().closed);
    ASSERT_TRUE(f.rec.waitFor(k.eof ? "keys replaced" : "keys refused"));
    EXPECT_EQ(readText(f.keysPath), k.eof ? mine : mine + other);
    EXPECT_EQ(f.rec.count("keys replaced") + f.rec.count("keys refused"), 1u);
    if (!k.eof)
      EXPECT_EQ(f.rec.count("err=\"key list cut off before its end: ssh: channel closed\""), 1u)
          << f.rec.with("keys refused")[0];
  }
}

// A list larger than one read of the command, sent whole with its EOF and
// the node's CLOSE right behind (all in one turn of the connection): every
// line of it is taken, none is dropped with the channel.
TEST(KeysCommand, ListLargerThanOneReadBeforeEofAndCloseIsTakenWhole) {
  Fixture f;
  const std::string mine = f.user.publicKey().authorizedKey() + " node-a\n";
  auto keyLine = [](const char* name, size_t len) {
    std::string l = ssh::PrivateKey::generateEd25519(name)->publicKey().authorizedKey() + " ";
    l += std::string(len - l.size() - 1, 'c');
    return l + "\n";
  };
  // The first packet is exactly what the command reads at once (32 KiB);
  // the second follows it.
  const std::string first = mine + keyLine("a", 11000) + keyLine("b", 11000);
  const std::string head = first + keyLine("c", 32768 - first.size());
  ASSERT_EQ(head.size(), 32768u);
  const std::string tail = keyLine("d", 200) + keyLine("e", 200);
  writeText(f.keysPath, mine);
  f.impl().keys().invalidate();
  Client c(f);
  ASSERT_TRUE(c.openSession(1));
  c.exec(1, "keys");
  ASSERT_EQ(c.next()[0], ssh::kMsgChannelSuccess);
  std::this_thread::sleep_for(200ms);  // the command waits for its input now
  {
    std::lock_guard lk(c.wire->mu);
    for (const std::string* part : {&head, &tail})
      c.wire->in.push_back(Writer().u8(ssh::kMsgChannelData).u32(c.ids[1]).string(*part).take());
    c.wire->in.push_back(Writer().u8(ssh::kMsgChannelEof).u32(c.ids[1]).take());
    c.wire->in.push_back(Writer().u8(ssh::kMsgChannelClose).u32(c.ids[1]).take());
    c.wire->cv.notify_all();
  }
  EXPECT_TRUE(c.read().closed);
  ASSERT_TRUE(f.rec.waitFor("keys re"));
  EXPECT_EQ(f.rec.count("keys replaced"), 1u) << f.rec.with("keys re")[0];
  std::string now = readText(f.keysPath);
  EXPECT_EQ(now.size(), head.size() + tail.size())
      << "lines lost: the file holds " << std::count(now.begin(), now.end(), '\n') << " of 6";
}

// An update of a program file in the fixture's directory: 9.9.9 runs.
struct UpdateServer {
  ssh::PrivateKey release = *ssh::PrivateKey::generateEd25519("release");
  std::mutex mu;
  std::vector<std::string> probed, updated;
  std::string markerAtProbe;
  Error probeResult;
  std::string exe;
  Fixture f;

  UpdateServer()
      : f([this](Config& c) {
          exe = sys::joinPath(sys::dirName(c.KeysFile), "orvik-agent.exe");
          c.ExePath = exe;
          c.ReleaseKeys = {*releasePublicKey(release)};
          c.Probe = [this](const std::string& path, const std::string& v) {
            std::lock_guard lk(mu);
            probed.push_back(path + " " + v);
            auto m = sys::readFile(markerPath(path));
            markerAtProbe = m ? std::string(asText(*m)) : "-";
            return probeResult;
          };
          c.OnUpdated = [this](const std::string& v) {
            std::lock_guard lk(mu);
            updated.push_back(v);
          };
        }) {
    writeText(exe, "old program");
  }

  Answer send(const std::string& version, const std::string& body) {
    auto h = signUpdate(release, version, asBytes(body));
    EXPECT_TRUE(h);
    Client c(f);
    EXPECT_TRUE(c.openSession(1));
    c.exec(1, "update");
    sendData(c, 1, *proto::encodeJSON(*h) + "\n" + body);
    sendEof(c, 1);
    return c.read();
  }
};

TEST(UpdateCommand, InstallsWithTheMarkerInPlaceBeforeTheStartTest) {
  UpdateServer u;
  Answer a = u.send("10.0.0", "new program");
  EXPECT_EQ(a.replies, std::vector<uint8_t>{ssh::kMsgChannelSuccess});
  EXPECT_EQ(a.out, "{\"ok\":true,\"version\":\"10.0.0\"}\n");
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(readText(u.exe), "new program");
  EXPECT_EQ(readText(oldPath(u.exe)), "old program");
  EXPECT_EQ(readText(markerPath(u.exe)), R"({"from":"9.9.9","to":"10.0.0","starts":0})");
  {
    std::lock_guard lk(u.mu);
    EXPECT_EQ(u.probed, std::vector<std::string>{u.exe + " 10.0.0"});
    EXPECT_EQ(u.markerAtProbe, R"({"from":"9.9.9","to":"10.0.0","starts":0})");
  }
  // The restart is told in a task of its own, after the answer.
  auto updated = [&] {
    std::lock_guard lk(u.mu);
    return u.updated;
  };
  for (int i = 0; i < 300 && updated().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(updated(), std::vector<std::string>{"10.0.0"});
  auto rec = u.f.rec.with("orvik-agent: updated - restarting");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_NE(rec[0].find("from=9.9.9 to=10.0.0"), std::string::npos) << rec[0];
}

TEST(UpdateCommand, FailedStartTestKeepsTheMarkerOfAVersionOnTrial) {
  UpdateServer u;
  // 9.9.9 itself is on trial: its first start counted, not yet confirmed.
  const std::string trial = R"({"from":"9.9.8","to":"9.9.9","starts":1})";
  writeText(markerPath(u.exe), trial);
  u.probeResult = Error::make("exit status 3");
  Answer a = u.send("10.0.0", "new program");
  EXPECT_EQ(a.out, "{\"ok\":false,\"error\":\"new version does not start: exit status 3\"}\n");
  EXPECT_EQ(a.status, 1u);
  EXPECT_EQ(readText(u.exe), "old program");
  EXPECT_EQ(readText(failedPath(u.exe)), "10.0.0\n");
  EXPECT_EQ(readText(markerPath(u.exe)), trial);
  std::lock_guard lk(u.mu);
  EXPECT_TRUE(u.updated.empty());
  EXPECT_EQ(u.f.rec.with("orvik-agent: update refused").size(), 1u);
}

TEST(UpdateCommand, RefusedFileLeavesTheMarkerAlone) {
  UpdateServer u;
  const std::string trial = R"({"from":"9.9.8","to":"9.9.9","starts":1})";
  writeText(markerPath(u.exe), trial);
  auto h = *signUpdate(u.release, "10.0.0", asBytes("new program"));
  Client c(u.f);
  ASSERT_TRUE(c.openSession(1));
  c.exec(1, "update");
  sendData(c, 1, *proto::encodeJSON(h) + "\nnew progra");
  sendEof(c, 1);
  Answer a = c.read();
  EXPECT_EQ(a.out, "{\"ok\":false,\"error\":\"file incomplete (10 of 11 bytes)\"}\n");
  EXPECT_EQ(readText(u.exe), "old program");
  EXPECT_EQ(readText(markerPath(u.exe)), trial);
  std::lock_guard lk(u.mu);
  EXPECT_TRUE(u.probed.empty());
}

}  // namespace
}  // namespace orv::agent
