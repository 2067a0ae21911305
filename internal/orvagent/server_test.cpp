/*
 * Drives a real server from the node's side of the wire. Fixture builds a server around a
 * temporary keys file, fake collectors and a recorded log. Client then logs in over an in-memory
 * transport, lets the server serve that connection on its own thread, and exchanges raw SSH
 * messages with it from the test thread. The Fixture must be declared before its Clients, because
 * the serving thread uses the server until the Client is destroyed. Log lines and disconnects come
 * from that other thread, so tests poll for them with a time limit. Parsing, host naming,
 * defaults, collecting and the accept loop are tested by direct calls without a login.
 */
#include "internal/orvagent/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/orvagent/answer.h"
#include "internal/orvagent/keyfixtures_test.h"
#include "internal/orvproto/json.h"
#include "internal/ssh/fake/fake_transport.h"
#include "internal/ssh/userauth.h"
#include "internal/ssh/wire.h"
#include "internal/sys/fake/clock.h"

namespace orv::agent {
namespace {

using namespace std::chrono_literals;
using ssh::Reader;
using ssh::Writer;

// mkdtemp overwrites the six X's of the template in place, so each call gets a directory of its
// own. A failure gives an empty string.
std::string tempDir() {
  std::string t =
      (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/orvsrvXXXXXX");
  char* d = mkdtemp(t.data());
  return d ? std::string(d) : std::string();
}

// Replaces the whole file. The stream is closed on return, so a server thread that reads the file
// afterwards sees the full text.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Collects log lines for the tests to look at.
struct Records {
  // Guards lines: the server's threads append while the test thread searches.
  std::mutex mu;
  std::vector<std::string> lines;
  Logger logger() {
    // The sink holds a pointer to this object, so Records has to outlive every server that logs
    // through it. The lowest level is let through as well, since tests also look for lines below a
    // warning.
    return Logger(
        [this](std::string_view l) {
          std::lock_guard lk(mu);
          lines.emplace_back(l);
        },
        Level::Debug);
  }
  // Matches by plain substring and returns copies, so the caller can inspect them without holding
  // the lock while the server goes on logging.
  std::vector<std::string> with(const std::string& part) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& l : lines)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  // Polls every 10 ms until a matching line shows up or the limit runs out. Needed wherever the
  // line is written by a server thread that the test is not otherwise in step with; a line logged
  // before the call counts too.
  bool waitFor(const std::string& part, std::chrono::milliseconds limit = 3000ms) {
    auto end = SteadyClock::now() + limit;
    while (SteadyClock::now() < end) {
      if (!with(part).empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// Stands in for the system's data source and also names its capabilities. Its report has fixed
// values (uptime 42, memory total 1000) that the tests find again in the JSON.
struct FakeCollector : Collector, CapsProvider {
  std::mutex mu;
  // One entry per Collect call with the sections exactly as the server passed them on, which shows
  // what was filtered or deduplicated before.
  std::vector<std::vector<std::string>> calls;
  // Two ways to be slow: delay is slept through the context, hang is a plain thread sleep that no
  // timeout can shorten.
  Duration delay{}, hang{};
  std::optional<proto::Report> Collect(const Context& ctx,
                                       const std::vector<std::string>& sections) override {
    {
      // The call is recorded before any sleep, so a test can tell that a collect is under way
      // while it still hangs.
      std::lock_guard lk(mu);
      calls.push_back(sections);
    }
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
};

struct FakeRound : LocalRound {};
// Counts how often the server starts, finishes and closes the local checks. The counters are
// atomic because server threads may raise them while the test reads.
struct FakeLocal : LocalRunner {
  std::atomic<int> begun{0}, finished{0}, closed{0};
  std::shared_ptr<LocalRound> begin() override {
    begun++;
    return std::make_shared<FakeRound>();
  }
  // Adds exactly one check to the report, so the number of Local entries tells whether a local
  // round went into it.
  void finish(const std::shared_ptr<LocalRound>&, const Context&, proto::Report& r) override {
    finished++;
    r.Local.push_back(proto::LocalCheck{"disk_ok", 0, "fine", {}, "check.bat"});
  }
  void close() override { closed++; }
};

// A machine whose product name still says Windows 10 although build 22631 belongs to Windows 11,
// so the expected name "Windows 11 Pro 23H2" can only come from the build number. The uptime is
// one hour, which puts the boot time 3600 seconds before now.
sys::HostFacts win11Facts() {
  sys::HostFacts f;
  f.hostname = "host1";
  f.major = 10;
  f.build = 22631;
  f.productType = sys::kProductWorkstation;
  f.productName = "Windows 10 Pro";
  f.displayVersion = "23H2";
  f.ubr = 4317;
  f.uptimeMs = 3600 * 1000;
  return f;
}

// A server with a keys file that lists the test user's key.
struct Fixture {
  // Declared ahead of keysPath, which is built from it during member initialization.
  std::string dir = tempDir();
  std::string keysPath = dir + "/keys";
  ssh::PrivateKey user = *ssh::PrivateKey::generateEd25519("node-a");
  Records rec;
  std::shared_ptr<FakeCollector> collector = std::make_shared<FakeCollector>();
  std::shared_ptr<FakeLocal> local = std::make_shared<FakeLocal>();
  std::unique_ptr<Server> srv;

  // The tweak runs after the test defaults are set and before the server is made, so it can change
  // or clear any of them, as the test without collectors does.
  explicit Fixture(std::function<void(Config&)> tweak = {}) {
    cryptoInit();
    // One line in authorized_keys form. The trailing comment "node-a" comes back in the
    // "connected" log line.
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
    // A constructor cannot use the ASSERT macros, because they return from the function.
    EXPECT_TRUE(s.has_value());
    srv = std::move(*s);
  }
  ~Fixture() {
    // The server goes first: it logs into rec and works with the keys file, so both must still be
    // there while it shuts down.
    srv.reset();
    std::string cmd = "rm -rf '" + dir + "'";
    (void)std::system(cmd.c_str());
  }
};

// What the client saw of one channel until the server closed it.
struct Answer {
  std::vector<uint8_t> replies;  // CHANNEL_SUCCESS / CHANNEL_FAILURE, in order
  std::string out, err;
  // Stays empty when no exit-status message arrived, which is different from a status of 0.
  std::optional<uint32_t> status;
  // closed remains false when reading ended because the channel went quiet.
  bool eof = false, closed = false;
};

// A logged-in connection over a fake transport, served by the server's
// connection task; the test plays the node.
struct Client {
  // Shared by the transport, which the connection takes over, and the test, which pushes and takes
  // messages at the other end.
  std::shared_ptr<ssh::fake::Wire> wire = std::make_shared<ssh::fake::Wire>();
  std::shared_ptr<ssh::ServerConn> conn;
  std::thread serving;
  // Turns true once serveLoggedIn has returned, so a test can check that the connection is still
  // being served.
  std::atomic<bool> done{false};

  // Both login messages are queued before the handshake starts. The handshake therefore finds its
  // input ready and can run on the test thread, without a second thread to play the node.
  Client(Fixture& f, std::string remote = "192.0.2.7:50000") {
    auto t = std::make_unique<ssh::fake::FakeTransport>(wire, Bytes(32, 0x5a), remote);
    // Read before the transport is moved into the handshake. The signature below covers this
    // session id, and a signature over another one would not verify.
    Bytes sid = t->sessionId();
    Writer sr;
    sr.u8(ssh::kMsgServiceRequestNo).string("ssh-userauth");
    wire->push(sr.take());
    const ssh::PrivateKey& key = f.user;
    // User, service, algorithm and key blob must be the same here as in the request below, since
    // the server rebuilds the signed data from what it receives.
    Bytes data = ssh::userauthSignedData(sid, "node", "ssh-connection", "ssh-ed25519",
                                         key.publicKey().blob());
    Writer ur;
    ur.u8(ssh::kMsgUserauthRequest)
        .string("node")
        .string("ssh-connection")
        .string("publickey")
        .boolean(true)
        .string("ssh-ed25519")
        .string(key.publicKey().blob())
        .string(*key.sign("ssh-ed25519", data));
    wire->push(ur.take());
    ssh::ServerConfig cfg;
    KeyStore* ks = &f.srv->keys();
    // Logins are checked against the server's own key store, so the keys file decides here just as
    // it does for the later checks on open connections. The fingerprint and comment attached here
    // are what the connection's log lines show.
    cfg.checkKey = [ks](std::string_view, const ssh::PublicKey& k,
                        std::string_view r) -> Result<ssh::Attached> {
      auto e = ks->allowed(k.blob(), r);
      if (!e) return fail(e.error());
      return ssh::Attached{{"fp", k.fingerprint()}, {"comment", e->comment}};
    };
    auto c = ssh::ServerConn::handshake(std::move(t), cfg, Context::background().withTimeout(3s));
    EXPECT_TRUE(c.has_value()) << c.error().text();
    conn = std::shared_ptr<ssh::ServerConn>(std::move(*c));
    // The two login replies are taken off the wire now, so that the first message a test reads
    // belongs to its channel.
    EXPECT_EQ(next()[0], ssh::kMsgServiceAcceptNo);
    EXPECT_EQ(next()[0], ssh::kMsgUserauthSuccess);
    // remote is captured by value because the constructor's parameter is gone once the constructor
    // returns, while the thread lives on.
    serving = std::thread([this, &f, remote] {
      f.srv->serveLoggedIn(conn, remote);
      done = true;
    });
  }
  ~Client() {
    // Hanging up ends the connection and with it serveLoggedIn. Joining first would wait for a
    // server that is still waiting for input.
    wire->hangUp();
    // A test may have joined the thread itself already.
    if (serving.joinable()) serving.join();
  }

  void send(const Writer& w) { wire->push(w.bytes()); }
  // Skips window adjustments, which may come at any point, and starts the wait anew after each. A
  // timeout gives a single zero byte: callers can index [0] without a check, and 0 is no SSH
  // message number, so their comparison fails.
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
    // Offers a 4 MiB window (1 << 22) and packets of up to 32 KiB, so answers fit without the
    // client ever granting more window.
    w.u8(ssh::kMsgChannelOpen).string(type).u32(id).u32(1 << 22).u32(32768);
    // A forwarding request carries target and origin addresses after the common fields, so the
    // refusal is tested with a well-formed message.
    if (type == "direct-tcpip") w.string("10.0.0.1").u32(22).string("127.0.0.1").u32(5000);
    send(w);
  }
  // Opens a session; true when confirmed.
  bool openSession(uint32_t id) {
    open(id);
    Bytes m = next();
    if (m[0] != ssh::kMsgChannelOpenConfirmation) return false;
    // Skips the type byte. Then come the client's own id and the server's id for the channel;
    // later messages must name the second one.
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
    // A confirmed channel gives 0 but is not entered in ids, so requests cannot be sent on it by
    // its client id. Silence gives 0 as well.
    if (m[0] != ssh::kMsgChannelOpenFailure) return {0, ""};
    Reader r(ByteView(m).subspan(1));
    uint32_t rid, reason;
    std::string text;
    EXPECT_TRUE(r.u32(rid) && r.u32(reason) && r.text(text));
    return {reason, text};
  }
  // The payload goes out as it is, without a length in front, which lets tests send malformed
  // requests. An id that was never opened is sent unchanged.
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
    // An exec payload is exactly one SSH string, the command line.
    p.string(cmd);
    request(id, "exec", true, p.bytes());
  }
  // Messages of the channel (id is the client's id, the server uses 0..n
  // as its own; the messages carry the client's id) until CLOSE or quiet.
  Answer read(std::chrono::milliseconds quiet = 3000ms) {
    // The channel id in each message is read but not compared, so only one channel should be
    // answering during the call. The quiet time applies to each wait, not to the whole read.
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
          // Extended data has a type code in front of its text, unlike plain data.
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
          // The SSH standard has exit-status sent without asking for a reply.
          EXPECT_FALSE(want);
          a.status = code;
          break;
        }
        case ssh::kMsgChannelEof:
          a.eof = true;
          break;
        case ssh::kMsgChannelClose:
          a.closed = true;
          // CLOSE is the last message of a channel; reading on would take messages of the next
          // one.
          return a;
        default:
          break;
      }
    }
  }
  // Reads replies only, until n arrived or the channel went quiet.
  Answer replies(size_t n, std::chrono::milliseconds quiet = 2000ms) {
    // Stops at the nth reply and leaves whatever follows on the wire, so a later read() can pick
    // up there.
    Answer a;
    while (a.replies.size() < n) {
      auto m = wire->take(quiet);
      if (!m) break;
      uint8_t t = (*m)[0];
      if (t == ssh::kMsgChannelSuccess || t == ssh::kMsgChannelFailure) a.replies.push_back(t);
      if (t == ssh::kMsgChannelClose) a.closed = true;
      // Only marks that output came at all; callers compare out with the empty string.
      if (t == ssh::kMsgChannelData) a.out += "data";
    }
    return a;
  }
};

// --- command grammar ---

TEST(ParseCommand, Table) {
  struct Case {
    std::string text;
    std::string err;  // empty: accepted
    Command cmd;
    std::vector<std::string> args;
  };
  // Builds "s0,s1,...,s32", which is 33 names. Cutting at the last comma leaves the 32 names s0 to
  // s31.
  std::string names33;
  for (int i = 0; i < 33; ++i) names33 += (i ? "," : "") + std::string("s") + std::to_string(i);
  std::string names32 = names33.substr(0, names33.rfind(','));
  // Pairs of cases sit on the limits: 40 characters of version pass and 41 do not, 16 of a section
  // name pass and 17 do not. The list of 32 names plus a second "s0" has 33 entries but is
  // accepted, because the limit counts distinct names.
  std::vector<Case> cases = {
      {"info", "", Command::Info, {}},
      {"keys", "", Command::Keys, {}},
      {"collect", "", Command::Collect, {}},
      {"update", "", Command::Update, {}},
      {"info latest=1.2.3", "", Command::Info, {"1.2.3"}},
      {"info latest=v2+build.7-rc", "", Command::Info, {"v2+build.7-rc"}},
      {"info latest=" + std::string(40, '9'), "", Command::Info, {std::string(40, '9')}},
      {"info latest=" + std::string(41, '9'), "invalid version", {}, {}},
      {"info latest=", "invalid version", {}, {}},
      {"info latest=1.2.3 beta", "invalid version", {}, {}},
      {"info latest=2.0.0_rc1", "invalid version", {}, {}},
      {"collect mem,cpu,mem", "", Command::Collect, {"mem", "cpu"}},
      {"collect local", "", Command::Collect, {"local"}},
      {"collect a_1,b2", "", Command::Collect, {"a_1", "b2"}},
      {"collect " + std::string(16, 'x'), "", Command::Collect, {std::string(16, 'x')}},
      {"collect " + std::string(17, 'x'), "invalid section", {}, {}},
      {"collect Cpu", "invalid section", {}, {}},
      {"collect a,,b", "invalid section", {}, {}},
      {"collect cpu,", "invalid section", {}, {}},
      {"collect cpu, mem", "invalid section", {}, {}},
      {"collect " + names33, "too many sections", {}, {}},
      {"collect " + names32 + ",s0", "", Command::Collect, {}},
      {"Info", "unknown command", {}, {}},
      {"info ", "unknown command", {}, {}},
      {" info", "unknown command", {}, {}},
      {"collect ", "unknown command", {}, {}},
      {"collect  cpu", "invalid section", {}, {}},
      {"shell", "unknown command", {}, {}},
      {"", "unknown command", {}, {}},
      {"info; rm -rf /", "unknown command", {}, {}},
  };
  for (const auto& c : cases) {
    auto r = parseCommand(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
      EXPECT_EQ(r->cmd, c.cmd) << c.text;
      // Only the accepted list of 32 names contains "s0"; its size is compared instead of writing
      // all the names out.
      if (c.text.find("s0") == std::string::npos)
        EXPECT_EQ(r->args, c.args) << c.text;
      else
        EXPECT_EQ(r->args.size(), 32u);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().text(), c.err) << c.text;
    }
  }
}

// --- host facts and info ---

TEST(Info, WindowsName) {
  struct Case {
    std::string product, display;
    uint32_t build;
    uint8_t type;
    std::string want;
  };
  // Build 22000 is where "Windows 10" becomes "Windows 11": 19045 keeps its name, 22000 and 22631
  // change. Product type 3 keeps the name even at 26100. The last rows cover trimming, a dropped
  // control character and the cut to 100 characters.
  std::vector<Case> cases = {
      {"Windows 10 Pro", "23H2", 22631, 1, "Windows 11 Pro 23H2"},
      {"Windows 10 Pro", "22H2", 19045, 1, "Windows 10 Pro 22H2"},
      {"Windows 10 Pro", "", 22000, 1, "Windows 11 Pro"},
      {"Windows Server 2022 Standard", "21H2", 20348, 3, "Windows Server 2022 Standard 21H2"},
      {"Windows 10 Enterprise", "", 26100, 3,
       "Windows 10 Enterprise"},  // server product type keeps its name
      {"  ", "  ", 1, 1, "Windows"},
      {"", "24H2", 26100, 1, "Windows 24H2"},
      {" Windows 10 Home\t", " 23H2 ", 22631, 1, "Windows 11 Home 23H2"},
      {"Windows\x01 7", "", 7601, 1, "Windows 7"},
      {std::string(120, 'W'), "", 1, 1, std::string(100, 'W')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(windowsName(c.product, c.display, c.build, c.type), c.want) << c.product;
}

TEST(Info, HostFactsAndJsonOrder) {
  Info i;
  i.Version = "1.0.0";
  // The current time is given in milliseconds while the boot time is in seconds: 1767225600000 ms
  // less 3600000 ms of uptime gives 1767222000.
  fillHostInfo(i, win11Facts(), 1767225600000);
  EXPECT_EQ(i.Platform, "Windows 11 Pro 23H2");
  EXPECT_EQ(i.Kernel, "10.0.22631.4317");
  EXPECT_EQ(i.BootTime, 1767225600 - 3600);
  i.Caps = {"cpu", "local"};
  EXPECT_EQ(
      *encodeJSON(i),
      R"({"v":1,"agent":"orvik-agent","version":"1.0.0","os":"windows","arch":"amd64","hostname":"host1",)"
      R"("platform":"Windows 11 Pro 23H2","kernel":"10.0.22631.4317","caps":["cpu","local"],"boot":1767222000})");

  // Nothing known: the optional members are left out, the host name stays.
  Info e;
  e.Version = "1.0.0";
  sys::HostFacts none;
  fillHostInfo(e, none, 1767225600000);
  EXPECT_EQ(e.Kernel, "");
  EXPECT_EQ(
      *encodeJSON(e),
      R"({"v":1,"agent":"orvik-agent","version":"1.0.0","os":"windows","arch":"amd64","hostname":"",)"
      R"("platform":"Windows"})");

  // Without UBR the kernel has three numbers; other systems give their texts.
  sys::HostFacts f = win11Facts();
  // The update revision is the fourth number of the kernel version and is left off when it is 0.
  f.ubr = 0;
  fillHostInfo(e, f, 1767225600000);
  EXPECT_EQ(e.Kernel, "10.0.22631");
  sys::HostFacts lin;
  lin.platform = "Debian GNU/Linux 12 (bookworm)";
  lin.kernel = "6.1.0-18-amd64";
  fillHostInfo(e, lin, 1767225600000);
  EXPECT_EQ(e.Platform, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(e.Kernel, "6.1.0-18-amd64");
  // The same Info was filled with a boot time just before. These facts have no uptime, so the old
  // value must be reset and not carried over.
  EXPECT_EQ(e.BootTime, 0);
}

TEST(Info, RealHostFacts) {
  // Reads the machine the test runs on, so only what holds on every host is checked.
  sys::HostFacts f = sys::hostFacts();
  EXPECT_FALSE(f.hostname.empty());
  EXPECT_GT(f.uptimeMs, 0u);
}

// --- status ---

TEST(Status, LatestAndJson) {
  StatusState s(1767225600);
  EXPECT_EQ(*encodeJSON(s.snapshot("0.1.13")), R"({"version":"0.1.13","started":1767225600})");
  // The underscore is not allowed in a version, and neither is an empty text. Both calls must
  // leave Latest as it was, here empty.
  s.setLatest("2.0.0_rc1", 1767225700);  // not a version: ignored
  s.setLatest("", 1767225700);
  EXPECT_EQ(s.snapshot("x").Latest, "");
  s.setLatest("2.0.0", 1767225700);
  // The two times are kept apart: this one becomes last_request, while the one passed with the
  // version becomes latest_at.
  s.noteRequest(1767225705);
  EXPECT_EQ(
      *encodeJSON(s.snapshot("0.1.13")),
      R"({"version":"0.1.13","started":1767225600,"last_request":1767225705,"latest":"2.0.0","latest_at":1767225700})");
}

// --- New ---

TEST(ServerNew, RequiredFieldsAndDefaults) {
  Config c;
  // The required fields are checked in order, so each error appears only once the one before it is
  // settled.
  EXPECT_EQ(Server::New(c).error().text(), "orvik-agent: host key missing");
  c.HostKey = *ssh::PrivateKey::generateEd25519("h");
  EXPECT_EQ(Server::New(c).error().text(), "orvik-agent: keys file missing");
  // Only an empty path is refused. A keys file that does not exist does not stop the server from
  // being made.
  c.KeysFile = "/nonexistent/keys";
  auto s = Server::New(c);
  ASSERT_TRUE(s.has_value());
  const Config& d = (*s)->config();
  EXPECT_EQ(d.Version, "0.0.0");
  EXPECT_EQ(d.MaxConns, 32);
  EXPECT_EQ(d.HandshakeTimeout, 10s);
  EXPECT_EQ(d.IdleTimeout, 900s);
  EXPECT_EQ(d.CollectTimeout, 15s);
  EXPECT_EQ(d.PushRetryMin, 5s);
  EXPECT_EQ(d.PushRetryMax, 300s);
  // Values out of range are adjusted, not refused: 60 s of collect time is cut to 20 s, and a
  // longest retry wait of 2 s is raised to the shortest one, 10 s.
  c.CollectTimeout = 60s;
  c.PushRetryMin = 10s;
  c.PushRetryMax = 2s;
  auto s2 = Server::New(c);
  EXPECT_EQ((*s2)->config().CollectTimeout, 20s);
  EXPECT_EQ((*s2)->config().PushRetryMax, 10s);
}

// --- sessions ---

TEST(Session, InfoAnswerAndRequestTime) {
  Fixture f;
  Client c(f);
  ASSERT_TRUE(c.openSession(1));
  c.exec(1, "info latest=2.1.0");
  Answer a = c.read();
  ASSERT_EQ(a.replies, std::vector<uint8_t>{ssh::kMsgChannelSuccess});
  // rfind at position 0 tests for a prefix. The comparison stops before the boot value, which
  // depends on the clock. "local" follows the collector's own capabilities because a local runner
  // is configured.
  EXPECT_EQ(a.out.rfind(
                R"({"v":1,"agent":"orvik-agent","version":"9.9.9","os":"windows","arch":"amd64",)"
                R"("hostname":"host1","platform":"Windows 11 Pro 23H2","kernel":"10.0.22631.4317",)"
                R"("caps":["cpu","mem","local"],"boot":)",
                0),
            0u)
      << a.out;
  EXPECT_EQ(a.out.back(), '\n');
  // The first newline is also the last byte, so the answer is exactly one line.
  EXPECT_EQ(a.out.find('\n'), a.out.size() - 1);
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(a.status, 0u);
  EXPECT_TRUE(a.eof && a.closed);
  // The version named in the command is kept as the latest known one, and the request itself sets
  // the time.
  Status st = f.srv->status();
  EXPECT_EQ(st.Latest, "2.1.0");
  EXPECT_GT(st.LastRequest, 0);
  EXPECT_TRUE(f.rec.waitFor("orvik-agent: connected"));
  auto conn = f.rec.with("orvik-agent: connected");
  EXPECT_NE(conn[0].find("remote=192.0.2.7:50000 key=" + f.user.publicKey().fingerprint() +
                         " comment=node-a"),
            std::string::npos)
      << conn[0];
}

TEST(Session, RefusedRequestsKeepTheSessionForAnExec) {
  Fixture f;
  Client c(f);
  ASSERT_TRUE(c.openSession(1));
  Writer two;
  // Two strings in one payload: the command is readable, but the bytes left over make the request
  // invalid.
  two.string("info").string("x");
  std::string long1025(1025, 'a');
  Writer big;
  big.string(long1025);
  c.request(1, "pty-req", true);
  c.request(1, "shell", true);
  Writer sub;
  sub.string("sftp");
  c.request(1, "subsystem", true, sub.bytes());
  // Sent without asking for a reply. The ten requests up to the last exec therefore bring nine
  // replies.
  c.request(1, "env", false);
  c.request(1, "exec", true, two.bytes());  // not one string
  c.request(1, "exec", true, big.bytes());
  c.exec(1, "Info");
  c.exec(1, "collect cpu, mem");
  // One section name of 99 characters, well over the 16 allowed.
  c.exec(1, "collect " + std::string(33 * 3, 'a'));
  // The length 9 covers "info", the escape byte and "[31m". The log is expected to drop the escape
  // byte and keep the rest, so a command cannot send control sequences to a terminal showing the
  // log.
  c.exec(1, std::string("info\x1b[31m", 9));
  Answer r = c.replies(9);
  EXPECT_EQ(r.replies, std::vector<uint8_t>(9, ssh::kMsgChannelFailure));
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.closed);
  c.exec(1, "info");
  Answer a = c.read();
  EXPECT_EQ(a.replies, std::vector<uint8_t>{ssh::kMsgChannelSuccess});
  EXPECT_EQ(a.status, 0u);

  // The four requests that are not exec: pty-req, shell, subsystem and env. The last is logged
  // although it got no reply.
  EXPECT_EQ(f.rec.with("orvik-agent: request refused").size(), 4u);
  EXPECT_EQ(f.rec.with("type=pty-req").size(), 1u);
  auto refused = f.rec.with("orvik-agent: command refused");
  ASSERT_EQ(refused.size(), 4u);  // the two undecodable or oversized payloads leave no record
  EXPECT_NE(refused[0].find(" cmd=Info"), std::string::npos) << refused[0];
  EXPECT_NE(refused[1].find(" cmd=\"collect cpu, mem\""), std::string::npos) << refused[1];
  EXPECT_NE(refused[3].find(" cmd=info[31m"), std::string::npos) << refused[3];
  EXPECT_EQ(
      refused[0].find(
          "level=WARN msg=\"orvik-agent: command refused\" remote=192.0.2.7:50000 key=SHA256:") !=
          std::string::npos,
      true)
      << refused[0];
}

TEST(Session, LoggedCommandIsCutTo80Bytes) {
  Fixture f;
  Client c(f);
  ASSERT_TRUE(c.openSession(1));
  c.exec(1, "x" + std::string(200, 'y'));
  // The reply is awaited first because the log is then searched once, without polling.
  c.replies(1);
  auto refused = f.rec.with("orvik-agent: command refused");
  ASSERT_EQ(refused.size(), 1u);
  // "x" and 79 times "y" make the 80 bytes. The newline right after them shows that nothing of the
  // other 121 was kept.
  EXPECT_NE(refused[0].find(" cmd=x" + std::string(79, 'y') + "\n"), std::string::npos)
      << refused[0];
}

TEST(Session, EndsWithoutExecWithinTheHandshakeTime) {
  Fixture f([](Config& c) { c.HandshakeTimeout = 300ms; });
  Client c(f);
  ASSERT_TRUE(c.openSession(1));
  auto start = SteadyClock::now();
  // A refused request does not count as a command, so the session still ends at its time limit.
  c.request(1, "shell", true);
  Answer a = c.read();
  EXPECT_TRUE(a.closed);
  EXPECT_EQ(a.replies, std::vector<uint8_t>{ssh::kMsgChannelFailure});
  auto took = SteadyClock::now() - start;
  // The clock is read only after the session was confirmed, when part of the 300 ms may have
  // passed; hence the lower bound of 250 ms.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2000ms);
  // The connection stays: a new session works.
  ASSERT_TRUE(c.openSession(2));
  c.exec(2, "info");
  EXPECT_EQ(c.read().status, 0u);
}

TEST(Session, ChannelLimitsAndTypes) {
  Fixture f;
  Client c(f);
  for (uint32_t i = 1; i <= 4; ++i) ASSERT_TRUE(c.openSession(i)) << i;
  // Code 4 is SSH's "resource shortage": the four sessions opened above are the most one
  // connection may have.
  EXPECT_EQ(c.openFailure(5, "session"),
            std::make_pair(uint32_t(4), std::string("too many channels")));
  // Code 3 is SSH's "unknown channel type". All four places are taken at this point, so the answer
  // also shows that the type is looked at before the number of channels.
  EXPECT_EQ(c.openFailure(6, "direct-tcpip"),
            std::make_pair(uint32_t(3), std::string("only session channels")));
  EXPECT_EQ(c.openFailure(7, "x11"),
            std::make_pair(uint32_t(3), std::string("only session channels")));
  // One ends: room for another.
  c.exec(1, "info");
  EXPECT_EQ(c.read().status, 0u);
  for (int i = 0; i < 100 && c.openFailure(8, "session").first != 0; ++i)
    std::this_thread::sleep_for(10ms);
}

TEST(Session, GlobalRequestsFail) {
  Fixture f;
  Client c(f);
  Writer w;
  // Asks for a forwarded port with a reply wanted, since without that flag the server would owe no
  // answer to check.
  w.u8(ssh::kMsgGlobalRequest).string("tcpip-forward").boolean(true).string("0.0.0.0").u32(8080);
  c.send(w);
  EXPECT_EQ(c.next()[0], ssh::kMsgRequestFailure);
}

TEST(Connection, IdleWithoutSessionsIsClosed) {
  Fixture f([](Config& c) { c.IdleTimeout = 300ms; });
  Client c(f);
  // A running session holds the connection open past the idle time.
  ASSERT_TRUE(c.openSession(1));
  // Twice the idle time, so a timer that ignored the open session would have fired by now.
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(c.done);
  c.exec(1, "info");
  EXPECT_EQ(c.read().status, 0u);
  // Once none is open the full idle time runs again, then the connection goes.
  auto start = SteadyClock::now();
  EXPECT_TRUE(c.wire->waitClosed(3000ms));
  // The idle time starts on the server when the session ends, which can be shortly before the
  // client's clock is read; hence 200 ms and not 300.
  EXPECT_GE(SteadyClock::now() - start, 200ms);
  EXPECT_TRUE(f.rec.waitFor("orvik-agent: idle connection closed"));
  EXPECT_TRUE(f.rec.waitFor("orvik-agent: disconnected"));
}

TEST(Connection, WithdrawnKeyRefusesTheNextChannel) {
  Fixture f;
  Client c(f);
  ASSERT_TRUE(c.openSession(1));
  // The connection logged in with a key that the file no longer lists. invalidate() follows the
  // rewrite so that the next lookup goes by the new content.
  writeText(f.keysPath, std::string(testkeys::kEd25519Other) + "\n");
  f.srv->keys().invalidate();
  // Code 1 is SSH's "administratively prohibited". The refusal still reaches the node before the
  // connection closes.
  EXPECT_EQ(c.openFailure(2, "session"),
            std::make_pair(uint32_t(1), std::string("key no longer allowed")));
  EXPECT_TRUE(c.wire->waitClosed());
  auto w = f.rec.with("orvik-agent: key no longer allowed - connection closed");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("level=WARN"), std::string::npos);
  EXPECT_NE(w[0].find("remote=192.0.2.7:50000 err=\"unknown key\""), std::string::npos) << w[0];
}

TEST(Connection, WithdrawnKeyRefusesTheExec) {
  Fixture f;
  Client c(f);
  ASSERT_TRUE(c.openSession(1));
  // The key goes away between opening the session and the command, so the check made when the
  // channel opened is not enough and exec needs its own.
  writeText(f.keysPath, "");
  f.srv->keys().invalidate();
  c.exec(1, "info");
  Answer a = c.read(500ms);
  // The connection is closed at once; no success and no answer reach the node.
  EXPECT_EQ(std::count(a.replies.begin(), a.replies.end(), ssh::kMsgChannelSuccess), 0);
  EXPECT_EQ(a.out, "");
  EXPECT_TRUE(c.wire->waitClosed());
  EXPECT_TRUE(f.rec.waitFor("orvik-agent: key no longer allowed - connection closed"));
}

TEST(Connection, SweepClosesWithdrawnKeys) {
  Fixture f([](Config& c) { c.RevokeEvery = 100ms; });
  f.srv->startSweep();
  Client c(f);
  ASSERT_TRUE(f.rec.waitFor("orvik-agent: connected"));
  // Long enough for about three sweeps, which must leave a connection alone while its key is still
  // listed.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(c.wire->closed);
  writeText(f.keysPath, "# nobody\n");
  f.srv->keys().invalidate();
  // The client sends nothing after the change, so only the sweep can have closed the connection.
  EXPECT_TRUE(c.wire->waitClosed(2000ms));
  auto w = f.rec.with("orvik-agent: key no longer allowed - connection closed");
  ASSERT_GE(w.size(), 1u);
  EXPECT_NE(w[0].find("remote=192.0.2.7:50000 key=" + f.user.publicKey().fingerprint() + " err="),
            std::string::npos)
      << w[0];
  EXPECT_TRUE(f.rec.waitFor("orvik-agent: disconnected"));
  EXPECT_EQ(f.srv->loggedIn(), 0u);
}

TEST(Connection, OverMaxConnsIsTurnedAway) {
  Fixture f([](Config& c) { c.MaxConns = 1; });
  Client a(f, "192.0.2.7:1");
  // The first connection must hold the only place before the second arrives.
  ASSERT_TRUE(f.rec.waitFor("orvik-agent: connected"));
  // The login itself still succeeds, as the Client constructor checks. The connection is turned
  // away only when it is about to be served.
  Client b(f, "192.0.2.8:2");
  EXPECT_TRUE(b.wire->waitClosed());
  EXPECT_TRUE(
      f.rec.waitFor("level=WARN msg=\"orvik-agent: too many connections\" remote=192.0.2.8:2"));
  ASSERT_TRUE(a.openSession(1));
  a.exec(1, "info");
  EXPECT_EQ(a.read().status, 0u);
}

TEST(Connection, CloseEndsConnectionsAndSessions) {
  Fixture f;
  Client c(f);
  ASSERT_TRUE(c.openSession(1));
  ASSERT_TRUE(f.rec.waitFor("orvik-agent: connected"));
  auto tc = std::make_shared<TrackedConn>();
  ASSERT_TRUE(f.srv->track(tc, true));
  // The connection under test is served outside the accept loop: its
  // tracker closes it the way handleConn arranges.
  auto reg = tc->ctx.onCancel([&c] { c.conn->close(); });
  auto start = SteadyClock::now();
  f.srv->Close();
  EXPECT_TRUE(c.wire->waitClosed());
  // The thread has to end through Close() alone, before the Client's destructor would hang up the
  // wire.
  c.serving.join();
  EXPECT_LT(SteadyClock::now() - start, 2s);
  // Once closed, the server takes no new connection into its list, so none can slip in behind the
  // shutdown.
  EXPECT_FALSE(f.srv->track(std::make_shared<TrackedConn>(), true));
  EXPECT_EQ(f.local->closed, 1);
  // A second Close() does nothing more: the local runner is still closed just once.
  f.srv->Close();
  EXPECT_EQ(f.local->closed, 1);
}

// --- collect ---

TEST(Collect, SectionsLocalAndNoCollector) {
  Fixture f;
  auto r = f.srv->Collect(Context::background(), {"mem", "cpu"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(f.collector->calls.back(), (std::vector<std::string>{"mem", "cpu"}));
  EXPECT_EQ(r->V, 1);
  // The fake collector leaves the time unset, so the server must have filled it in.
  EXPECT_GT(r->Time, 0);
  EXPECT_TRUE(r->Local.empty());
  EXPECT_EQ(f.local->begun, 0);

  size_t calls = f.collector->calls.size();
  r = f.srv->Collect(Context::background(), {"local"});
  EXPECT_EQ(f.collector->calls.size(), calls);  // local alone: no collector call
  ASSERT_EQ(r->Local.size(), 1u);
  std::string js = *proto::encodeJSON(*r);
  EXPECT_EQ(js.substr(js.find("\"local\"")),
            R"("local":[{"name":"disk_ok","state":0,"text":"fine","script":"check.bat"}]})");

  r = f.srv->Collect(Context::background(), {"cpu", "local"});
  // "local" is taken out of the list before it reaches the collector, which does not know that
  // section.
  EXPECT_EQ(f.collector->calls.back(), (std::vector<std::string>{"cpu"}));
  EXPECT_EQ(r->Local.size(), 1u);
  // An empty list means everything: the collector gets it as it is and the local checks run too.
  // With the two rounds before, that makes three.
  r = f.srv->Collect(Context::background(), {});
  EXPECT_EQ(f.collector->calls.back(), (std::vector<std::string>{}));
  EXPECT_EQ(f.local->finished, 3);

  Fixture bare([](Config& c) {
    c.Collector = nullptr;
    c.Local = nullptr;
  });
  auto e = bare.srv->Collect(Context::background(), {"cpu"});
  // A missing collector is reported inside an otherwise valid report, under the section "*", and
  // not as a failed call.
  ASSERT_EQ(e->Errors.size(), 1u);
  EXPECT_EQ(e->Errors[0].Section, "*");
  EXPECT_EQ(e->Errors[0].Error, "no collector for windows");
  e = bare.srv->Collect(Context::background(), {"local"});
  // Asking for local checks alone needs no collector, so its absence is no error here.
  EXPECT_TRUE(e->Errors.empty());
  EXPECT_TRUE(bare.srv->info().Caps.empty());
}

TEST(Collect, OneAtATimeAndBusy) {
  Fixture f([](Config& c) { c.CollectTimeout = 300ms; });
  // The fake sleeps 1 s against a limit of 300 ms, so the first collect still holds the slot when
  // the second one's time is up.
  f.collector->hang = 1s;
  auto first = std::async(std::launch::async,
                          [&] { return f.srv->Collect(Context::background(), {"cpu"}); });
  while (f.collector->calls.empty()) std::this_thread::sleep_for(5ms);
  auto start = SteadyClock::now();
  auto second = f.srv->Collect(Context::background(), {"cpu"});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "busy: another collect is still running");
  // Less than the hang time: the second caller was given up on and did not wait for the first to
  // end.
  EXPECT_LT(SteadyClock::now() - start, 1s);
  // The first call overran its time but still delivers the report that its collector returned.
  ASSERT_TRUE(first.get().has_value());
  // The slot is free again.
  f.collector->hang = {};
  EXPECT_TRUE(f.srv->Collect(Context::background(), {"cpu"}).has_value());
}

TEST(Collect, ThroughASession) {
  Fixture f;
  Client c(f);
  ASSERT_TRUE(c.openSession(1));
  c.exec(1, "collect mem,mem");
  Answer a = c.read();
  EXPECT_EQ(a.status, 0u);
  EXPECT_NE(a.out.find(R"("uptime":42,"mem":{"total":1000)"), std::string::npos) << a.out;
  EXPECT_EQ(f.collector->calls.back(), (std::vector<std::string>{"mem"}));
  EXPECT_GT(f.srv->status().LastRequest, 0);
}

// --- answers on a bare channel ---

TEST(Answer, JsonLimitAndFailure) {
  // The server's own sessions are not used here: the test answers on an
  // accepted channel of a fresh connection.
  auto wire = std::make_shared<ssh::fake::Wire>();
  // Used here only for its key pair.
  Fixture f;
  auto t = std::make_unique<ssh::fake::FakeTransport>(wire);
  Bytes sid = t->sessionId();
  Writer sr;
  sr.u8(ssh::kMsgServiceRequestNo).string("ssh-userauth");
  wire->push(sr.take());
  Bytes data = ssh::userauthSignedData(sid, "node", "ssh-connection", "ssh-ed25519",
                                       f.user.publicKey().blob());
  Writer ur;
  ur.u8(ssh::kMsgUserauthRequest)
      .string("node")
      .string("ssh-connection")
      .string("publickey")
      .boolean(true)
      .string("ssh-ed25519")
      .string(f.user.publicKey().blob())
      .string(*f.user.sign("ssh-ed25519", data));
  wire->push(ur.take());
  ssh::ServerConfig cfg;
  // Accepts every key, as the login is just the way to an open channel.
  cfg.checkKey = [](std::string_view, const ssh::PublicKey&,
                    std::string_view) -> Result<ssh::Attached> { return ssh::Attached{}; };
  auto conn = ssh::ServerConn::handshake(std::move(t), cfg, Context::background().withTimeout(3s));
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  (void)wire->take();
  (void)wire->take();

  struct Case {
    std::string json;
    size_t limit;
    std::string out, err;
    uint32_t status;
  };
  // The limit counts the JSON without the newline added after it: {"a":1} has 7 bytes and just
  // fits, {"a":12} has 8 and is replaced by an error text. The third row shows that the caller's
  // exit status is passed through.
  std::vector<Case> cases = {
      {"{\"a\":1}", 7, "{\"a\":1}\n", "", 0},
      {"{\"a\":12}", 7, "", "answer too large (8 bytes, limit 7)\n", 1},
      {"[]", 100, "[]\n", "", 3},
  };
  uint32_t id = 10;
  for (const auto& k : cases) {
    Writer w;
    w.u8(ssh::kMsgChannelOpen).string("session").u32(id).u32(1 << 20).u32(32768);
    wire->push(w.take());
    auto nc = (*conn)->nextChannel(Context::background().withTimeout(3s));
    ASSERT_TRUE(nc.has_value()) << nc.error().text();
    auto ch = nc->accept();
    ASSERT_TRUE(ch.has_value());
    (void)wire->take();
    writeJSON(**ch, k.json, k.limit, k.status, Context::background().withTimeout(3s));
    std::string out, err;
    std::optional<uint32_t> status;
    bool closed = false;
    while (!closed) {
      auto m = wire->take();
      ASSERT_TRUE(m.has_value());
      // Skips the type byte and the four bytes of the channel id.
      Reader r(ByteView(*m).subspan(5));
      ByteView b;
      if ((*m)[0] == ssh::kMsgChannelData && r.string(b)) out += asText(b);
      uint32_t ext;
      if ((*m)[0] == ssh::kMsgChannelExtendedData && r.u32(ext) && r.string(b)) err += asText(b);
      std::string type;
      bool want;
      uint32_t code;
      if ((*m)[0] == ssh::kMsgChannelRequest && r.text(type) && r.boolean(want) && r.u32(code))
        status = code;
      closed = (*m)[0] == ssh::kMsgChannelClose;
    }
    EXPECT_EQ(out, k.out);
    EXPECT_EQ(err, k.err);
    EXPECT_EQ(status, k.status);
    Writer cl;
    // The client answers the server's CLOSE with its own, which ends the channel on both sides
    // before the next case opens one.
    cl.u8(ssh::kMsgChannelClose).u32((*ch)->id());
    wire->push(cl.take());
    ++id;
  }
  // An encoding error is a failure too.
  Writer w;
  w.u8(ssh::kMsgChannelOpen).string("session").u32(99).u32(1 << 20).u32(32768);
  wire->push(w.take());
  auto nc = (*conn)->nextChannel(Context::background().withTimeout(3s));
  auto ch = nc->accept();
  (void)wire->take();
  proto::JsonWriter jw;
  // JSON has no form for NaN, so finish() returns an error in place of a text, and writeJSON has
  // to handle that too.
  jw.number(std::nan(""));
  writeJSON(**ch, jw.finish(), 100, 0, Context::background().withTimeout(3s));
  auto m = wire->take();
  ASSERT_TRUE(m.has_value());
  // The very first message is the error text, so no part of an answer went out ahead of it.
  EXPECT_EQ((*m)[0], ssh::kMsgChannelExtendedData);
  EXPECT_NE(std::string(asText(*m)).find("encode: json: unsupported value: NaN\n"),
            std::string::npos);

  // readStdin: the limit itself is accepted, one byte more is not.
  for (size_t n : {size_t(16), size_t(17)}) {
    Writer o;
    // Gives ids 216 and 217, clear of those used above.
    uint32_t cid = 200 + uint32_t(n);
    o.u8(ssh::kMsgChannelOpen).string("session").u32(cid).u32(1 << 20).u32(32768);
    wire->push(o.take());
    auto nc2 = (*conn)->nextChannel(Context::background().withTimeout(3s));
    auto ch2 = nc2->accept();
    (void)wire->take();
    Writer d;
    d.u8(ssh::kMsgChannelData).u32((*ch2)->id()).string(Bytes(n, 'k'));
    wire->push(d.take());
    Writer eof;
    // The EOF marks the end of the input; without it readStdin would wait for more until its time
    // ran out.
    eof.u8(ssh::kMsgChannelEof).u32((*ch2)->id());
    wire->push(eof.take());
    auto in = readStdin(**ch2, 16, Context::background().withTimeout(3s));
    if (n == 16) {
      ASSERT_TRUE(in.has_value());
      EXPECT_EQ(in->size(), 16u);
    } else {
      ASSERT_FALSE(in.has_value());
      EXPECT_EQ(in.error().text(), "input larger than 16 bytes");
    }
  }
  wire->hangUp();
}

// --- accept loop ---

// Accepts from a script: temporary errors, connections, then a fatal error.
struct ScriptedAcceptor : Acceptor {
  std::mutex mu;
  std::vector<std::string> script;  // "temp", "fatal", "block"
  // Next step of the script. Past its end every accept blocks, as on a quiet listener.
  size_t pos = 0;
  std::atomic<bool> closed{false};
  Result<sys::Socket> accept(const Context& ctx) override {
    std::string step;
    {
      std::lock_guard lk(mu);
      step = pos < script.size() ? script[pos++] : "block";
    }
    if (step == "temp")
      return fail(Error::make("temporary").wrapAs("accept: connection reset by peer"));
    if (step == "fatal") return fail("accept: bad file descriptor");
    while (!closed && !ctx.done()) std::this_thread::sleep_for(5ms);
    // Reached once the acceptor is closed or the context ends, so a blocked Serve can always be
    // stopped.
    return fail(sys::errSocketClosed());
  }
  bool temporary(const Error& e) const override {
    // Compares the text that the "temp" step produces; the two must be changed together. The
    // "fatal" text does not match, which makes Serve give up.
    return e.text() == "accept: connection reset by peer";
  }
  void close() override { closed = true; }
};

TEST(Serve, TemporaryErrorsAreRetriedWithBackoff) {
  // This clock moves forward by itself when someone sleeps on it, so the waits take no real time
  // and their sum can be read from it exactly.
  auto clock = std::make_shared<sys::FakeClock>(sys::FakeClock::Mode::AutoAdvance);
  Fixture f([clock](Config& c) { c.Clock = clock; });
  ScriptedAcceptor a;
  a.script = std::vector<std::string>(10, "temp");
  a.script.push_back("fatal");
  auto before = clock->steady();
  Error e = f.srv->Serve(a);
  EXPECT_EQ(e.text(), "accept: bad file descriptor");
  // 5, 10, 20, ..., 640 ms, then 1 s each time.
  auto slept = clock->steady() - before;
  // The wait doubles from 5 ms. After 640 the next would be 1280, which is capped at 1000, so ten
  // errors add up to 3275 ms.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(slept).count(),
            5 + 10 + 20 + 40 + 80 + 160 + 320 + 640 + 1000 + 1000);
}

TEST(Serve, CloseEndsServeWithServerClosed) {
  Fixture f;
  ScriptedAcceptor a;
  // The real clock is used here. Two retries take about 15 ms, so after the 100 ms below Serve is
  // blocked in accept when Close() comes.
  a.script = {"temp", "temp"};
  auto served = std::async(std::launch::async, [&] { return f.srv->Serve(a); });
  std::this_thread::sleep_for(100ms);
  f.srv->Close();
  Error e = served.get();
  EXPECT_TRUE(e.is(errServerClosed())) << e.text();
  EXPECT_TRUE(a.closed);
  ScriptedAcceptor b;
  // Serving on a closed server returns the same error at once and still closes the acceptor it was
  // given, so the listener is not left open.
  EXPECT_TRUE(f.srv->Serve(b).is(errServerClosed()));
  EXPECT_TRUE(b.closed);
}

}  // namespace
}  // namespace orv::agent
