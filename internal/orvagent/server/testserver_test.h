// What the server's tests share: a server over a test keys file with fake
// collector and local runner, and a node that logs in over a fake
// transport and speaks raw connection-layer messages.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/logrecords_test.h"
#include "internal/orvagent/server/hostfacts_test.h"
#include "internal/orvagent/server/server_impl.h"
#include "internal/ssh/fake/fake_transport.h"
#include "internal/ssh/userauth.h"
#include "internal/ssh/wire.h"
#include "internal/sys/fake/tempdir.h"
#include "internal/sys/fake/textfile.h"

namespace orv::agent::srvtest {

using namespace std::chrono_literals;
using ssh::Reader;
using ssh::Writer;
using sys::writeText;

// Collects log lines for the tests to look at.
using Records = LogRecords;

struct FakeCollector : Collector, CapsProvider {
  std::atomic<Duration::rep> delayNs{0}, hangNs{0};
  // The sections of every call so far (read under the lock: collects run
  // on other threads).
  std::vector<std::vector<std::string>> seen() {
    std::lock_guard lk(mu);
    return calls;
  }
  void setHang(Duration d) { hangNs = d.count(); }
  void setDelay(Duration d) { delayNs = d.count(); }
  std::optional<proto::Report> Collect(const Context& ctx,
                                       const std::vector<std::string>& sections) override {
    {
      std::lock_guard lk(mu);
      calls.push_back(sections);
    }
    Duration hang(hangNs.load()), delay(delayNs.load());
    if (hang > Duration::zero())
      std::this_thread::sleep_for(hang);  // a source that ignores the token
    if (delay > Duration::zero()) ctx.sleepFor(delay);
    proto::Report r;
    r.Uptime = 42;
    r.Mem = proto::Mem{};
    r.Mem->Total = 1000;
    return r;
  }
  std::vector<std::string> Caps() override { return {"cpu", "mem"}; }

 private:
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
};

struct FakeRound : LocalRound {};
struct FakeLocal : LocalRunner {
  std::atomic<int> begun{0}, finished{0}, closed{0};
  std::shared_ptr<LocalRound> begin() override {
    begun++;
    return std::make_shared<FakeRound>();
  }
  void finish(const std::shared_ptr<LocalRound>&, const Context&, proto::Report& r) override {
    finished++;
    r.Local.push_back(proto::LocalCheck{"disk_ok", 0, "fine", {}, "check.bat"});
  }
  void close() override { closed++; }
};

// A server with a keys file that lists the test user's key.
struct Fixture {
  sys::TempDir dir{"orvsrv"};
  std::string keysPath = dir.file("keys");
  ssh::PrivateKey user = *ssh::PrivateKey::generateEd25519("node-a");
  Records rec;
  std::shared_ptr<FakeCollector> collector = std::make_shared<FakeCollector>();
  std::shared_ptr<FakeLocal> local = std::make_shared<FakeLocal>();
  std::unique_ptr<Server> srv;

  explicit Fixture(std::function<void(Config&)> tweak = {}) {
    cryptoInit();
    writeText(keysPath, user.publicKey().authorizedKey() + " node-a\n");
    Config c;
    c.HostKey = *ssh::PrivateKey::generateEd25519("host");
    c.KeysFile = keysPath;
    c.Version = "9.9.9";
    c.Logger = rec.logger();
    c.Collector = collector;
    c.Local = local;
    c.HostFacts = win11Facts;
    c.HandshakeTimeout = 2s;
    c.CollectTimeout = 2s;
    if (tweak) tweak(c);
    auto s = Server::New(std::move(c));
    EXPECT_TRUE(s.has_value());
    srv = std::move(*s);
  }
  ~Fixture() { srv.reset(); }
  ServerImpl& impl() { return srv->impl(); }
};

// The node's side of a login over a fake transport with session id sid:
// the service request and a signed publickey request for key (Ed25519).
inline void queueLogin(ssh::fake::Wire& wire, ByteView sid, const ssh::PrivateKey& key) {
  Writer sr;
  sr.u8(ssh::kMsgServiceRequest).string("ssh-userauth");
  wire.push(sr.take());
  Bytes data =
      ssh::userauthSignedData(sid, "node", "ssh-connection", "ssh-ed25519", key.publicKey().blob());
  Writer ur;
  ur.u8(ssh::kMsgUserauthRequest)
      .string("node")
      .string("ssh-connection")
      .string("publickey")
      .boolean(true)
      .string("ssh-ed25519")
      .string(key.publicKey().blob())
      .string(*key.sign("ssh-ed25519", data));
  wire.push(ur.take());
}

// What the client saw of one channel until the server closed it.
struct Answer {
  std::vector<uint8_t> replies;  // CHANNEL_SUCCESS / CHANNEL_FAILURE, in order
  std::string out, err;
  std::optional<uint32_t> status;
  bool eof = false, closed = false;
};

// A logged-in connection over a fake transport, served by the server's
// connection code (handleConn) from login to its end on a thread of the
// test's; the test plays the node. push makes it a dialled connection.
struct Client {
  std::shared_ptr<ssh::fake::Wire> wire = std::make_shared<ssh::fake::Wire>();
  // Tracked by the server, so that its Close ends the connection.
  std::shared_ptr<TrackedConn> tc = std::make_shared<TrackedConn>();
  std::thread serving;
  std::atomic<bool> done{false};

  Client(Fixture& f, std::string remote = "192.0.2.7:50000", bool push = false)
      : Client(f.user, f.impl(), std::move(remote), push) {}
  Client(const ssh::PrivateKey& key, ServerImpl& srv, std::string remote = "192.0.2.7:50000",
         bool push = false) {
    auto t = std::make_unique<ssh::fake::FakeTransport>(wire, Bytes(32, 0x5a), remote);
    queueLogin(*wire, t->sessionId(), key);
    EXPECT_TRUE(srv.conns().track(tc));
    serving = std::thread([this, &srv, remote, push, t = std::move(t)]() mutable {
      auto login = [&t](const ssh::ServerConfig& cfg, const Context& ctx) {
        return ssh::ServerConn::login(std::move(t), cfg, ctx);
      };
      EXPECT_TRUE(
          srv.handleConn(login, remote, tc, peerOf(remote), nullptr, push, Duration::zero()));
      srv.conns().untrack(tc);
      done = true;
    });
    EXPECT_EQ(next()[0], ssh::kMsgServiceAccept);
    EXPECT_EQ(next()[0], ssh::kMsgUserauthSuccess);
  }
  ~Client() {
    wire->hangUp();
    if (serving.joinable()) serving.join();
  }

  void send(const Writer& w) { wire->push(w.bytes()); }
  Bytes next(std::chrono::milliseconds d = 3000ms) {
    for (;;) {
      auto m = wire->take(d);
      if (!m) return Bytes{0};
      if ((*m)[0] == ssh::kMsgChannelWindowAdjust) continue;
      return *m;
    }
  }
  void open(uint32_t id, std::string_view type = "session") {
    Writer w;
    w.u8(ssh::kMsgChannelOpen).string(type).u32(id).u32(1 << 22).u32(32768);
    if (type == "direct-tcpip") w.string("10.0.0.1").u32(22).string("127.0.0.1").u32(5000);
    send(w);
  }
  // Opens a session; true when confirmed.
  bool openSession(uint32_t id) {
    open(id);
    Bytes m = next();
    if (m[0] != ssh::kMsgChannelOpenConfirmation) return false;
    Reader r(ByteView(m).subspan(1));
    uint32_t rid, sid;
    EXPECT_TRUE(r.u32(rid) && r.u32(sid));
    ids[id] = sid;
    return true;
  }
  // Client channel id -> the server's id (messages to the server name it).
  std::map<uint32_t, uint32_t> ids;
  // The reason code and text of an open failure (0 when it was confirmed).
  std::pair<uint32_t, std::string> openFailure(uint32_t id, std::string_view type) {
    open(id, type);
    Bytes m = next();
    if (m[0] != ssh::kMsgChannelOpenFailure) return {0, ""};
    Reader r(ByteView(m).subspan(1));
    uint32_t rid, reason;
    std::string text;
    EXPECT_TRUE(r.u32(rid) && r.u32(reason) && r.text(text));
    return {reason, text};
  }
  void request(uint32_t id, std::string_view type, bool want, ByteView payload = {}) {
    Writer w;
    w.u8(ssh::kMsgChannelRequest)
        .u32(ids.count(id) ? ids[id] : id)
        .string(type)
        .boolean(want)
        .raw(payload);
    send(w);
  }
  void exec(uint32_t id, std::string_view cmd) {
    Writer p;
    p.string(cmd);
    request(id, "exec", true, p.bytes());
  }
  // Messages of the channel (id is the client's id, the server uses 0..n
  // as its own; the messages carry the client's id) until CLOSE or quiet.
  Answer read(std::chrono::milliseconds quiet = 3000ms) {
    Answer a;
    for (;;) {
      auto m = wire->take(quiet);
      if (!m) return a;
      Reader r(ByteView(*m).subspan(1));
      uint32_t rid = 0;
      (void)r.u32(rid);
      switch ((*m)[0]) {
        case ssh::kMsgChannelSuccess:
        case ssh::kMsgChannelFailure:
          a.replies.push_back((*m)[0]);
          break;
        case ssh::kMsgChannelData: {
          ByteView b;
          EXPECT_TRUE(r.string(b));
          a.out += asText(b);
          break;
        }
        case ssh::kMsgChannelExtendedData: {
          uint32_t ext;
          ByteView b;
          EXPECT_TRUE(r.u32(ext) && r.string(b));
          a.err += asText(b);
          break;
        }
        case ssh::kMsgChannelRequest: {
          std::string type;
          bool want;
          uint32_t code;
          EXPECT_TRUE(r.text(type) && r.boolean(want) && r.u32(code));
          EXPECT_EQ(type, "exit-status");
          EXPECT_FALSE(want);
          a.status = code;
          break;
        }
        case ssh::kMsgChannelEof:
          a.eof = true;
          break;
        case ssh::kMsgChannelClose:
          a.closed = true;
          return a;
        default:
          break;
      }
    }
  }
  // Reads replies only, until n arrived or the channel went quiet.
  Answer replies(size_t n, std::chrono::milliseconds quiet = 2000ms) {
    Answer a;
    while (a.replies.size() < n) {
      auto m = wire->take(quiet);
      if (!m) break;
      uint8_t t = (*m)[0];
      if (t == ssh::kMsgChannelSuccess || t == ssh::kMsgChannelFailure) a.replies.push_back(t);
      if (t == ssh::kMsgChannelClose) a.closed = true;
      if (t == ssh::kMsgChannelData) a.out += "data";
    }
    return a;
  }
};

// A logged-in connection over a fake transport that nobody serves: the
// test accepts its channels itself.
struct BareConn {
  std::shared_ptr<ssh::fake::Wire> wire = std::make_shared<ssh::fake::Wire>();
  std::unique_ptr<ssh::ServerConn> conn;

  explicit BareConn(const ssh::PrivateKey& user) {
    auto t = std::make_unique<ssh::fake::FakeTransport>(wire);
    queueLogin(*wire, t->sessionId(), user);
    ssh::ServerConfig cfg;
    cfg.checkKey = [](std::string_view, const ssh::PublicKey&,
                      std::string_view) -> Result<ssh::KeyGrant> { return ssh::KeyGrant{}; };
    auto c = ssh::ServerConn::handshake(std::move(t), cfg, Context::background().withTimeout(3s));
    EXPECT_TRUE(c.has_value()) << c.error().text();
    if (c) conn = std::move(*c);
    (void)wire->take();
    (void)wire->take();
  }
  ~BareConn() { wire->hangUp(); }

  // Opens a session channel from the node's side (client id) and accepts it.
  std::shared_ptr<ssh::Channel> channel(uint32_t id) {
    Writer w;
    w.u8(ssh::kMsgChannelOpen).string("session").u32(id).u32(1 << 20).u32(32768);
    wire->push(w.take());
    auto nc = conn->nextChannel(Context::background().withTimeout(3s));
    EXPECT_TRUE(nc.has_value()) << nc.error().text();
    if (!nc) return nullptr;
    auto ch = nc->accept();
    EXPECT_TRUE(ch.has_value());
    (void)wire->take();  // the confirmation
    return ch ? *ch : nullptr;
  }
};

}  // namespace orv::agent::srvtest
