#include "internal/ssh/transport.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/ssh/kex.h"
#include "internal/ssh/packet.h"
#include "internal/sys/fake/clock.h"
#include "internal/sys/net.h"

namespace orv::ssh {
namespace {

using namespace std::chrono_literals;

// A stream that can hold back the tail of its next write until told, so that
// a peer sees part of a packet first.
class SplitStream final : public Stream {
 public:
  explicit SplitStream(std::unique_ptr<Stream> s) : s_(std::move(s)) {}
  Result<size_t> read(std::span<uint8_t> buf, const Context& ctx) override {
    return s_->read(buf, ctx);
  }
  Error readFull(std::span<uint8_t> buf, const Context& ctx) override {
    return s_->readFull(buf, ctx);
  }
  Error writeAll(ByteView data, const Context& ctx) override {
    if (holdAfter_ >= data.size()) return s_->writeAll(data, ctx);
    held_.assign(data.begin() + ptrdiff_t(holdAfter_), data.end());
    size_t n = holdAfter_;
    holdAfter_ = SIZE_MAX;
    return s_->writeAll(data.first(n), ctx);
  }
  void shutdown() override { s_->shutdown(); }
  std::string remoteAddr() const override { return s_->remoteAddr(); }
  // The next write sends only its first n bytes; release() sends the rest.
  void holdAfter(size_t n) { holdAfter_ = n; }
  Error release(const Context& ctx) {
    Bytes b = std::move(held_);
    held_.clear();
    return s_->writeAll(b, ctx);
  }

 private:
  std::unique_ptr<Stream> s_;
  size_t holdAfter_ = SIZE_MAX;
  Bytes held_;
};

// The client side of a curve25519 key exchange, built from the library's
// pieces, so that a test can place every message exactly. Real clients
// (OpenSSH, paramiko) prove interoperability in the integration tests.
class TestClient {
 public:
  explicit TestClient(sys::Socket s)
      : stream_(std::make_unique<SplitStream>(socketStream(std::move(s)))),
        in_(*stream_, 1 << 20),
        out_(*stream_) {}

  struct Options {
    bool strict = true;
    bool extInfo = true;
    std::string cipher = "chacha20-poly1305@openssh.com";
    std::string mac = "hmac-sha2-256";
  };

  // Version exchange and the first key exchange.
  void handshake(const Options& o) {
    strict_ = o.strict;
    ASSERT_FALSE(stream_->writeAll(asBytes("SSH-2.0-test_client\r\n"), ctx_));
    std::string line;
    for (;;) {
      uint8_t c;
      auto n = stream_->read(std::span<uint8_t>(&c, 1), ctx_);
      ASSERT_TRUE(n && *n == 1);
      if (c == '\n') break;
      line.push_back(char(c));
    }
    line.pop_back();
    serverVersion_ = line;
    std::vector<std::string> kex = {"curve25519-sha256"};
    if (o.strict) kex.emplace_back(kStrictKexClient);
    if (o.extInfo) kex.emplace_back(kExtInfoClient);
    cipher_ = o.cipher;
    mac_ = o.mac;
    ASSERT_NO_FATAL_FAILURE(sendKexInit(kex));
    auto si = recv();
    ASSERT_EQ(si[0], kMsgKexInit);
    ASSERT_NO_FATAL_FAILURE(finishKex(si));
  }

  void sendKexInit(std::vector<std::string> kex = {"curve25519-sha256"}) {
    ci_ = makeKexInit(
        {kex, {"ssh-ed25519"}, {cipher_}, {cipher_}, {mac_}, {mac_}, {"none"}, {"none"}, {}, {}});
    send(ci_.payload);
  }

  // After both KEXINITs: ECDH init, reply, NEWKEYS both ways.
  void finishKex(ByteView serverKexInit) {
    Bytes priv(32), pub(32);
    randomBytes(priv);
    ASSERT_FALSE(gcry_ecc_mul_point(GCRY_ECC_CURVE25519, pub.data(), priv.data(), nullptr));
    send(Writer().u8(kMsgKexEcdhInit).string(pub).bytes());
    auto reply = recv();
    ASSERT_EQ(reply[0], kMsgKexEcdhReply);
    Reader r(ByteView(reply).subspan(1));
    ByteView ks, qs, sig;
    ASSERT_TRUE(r.string(ks) && r.string(qs) && r.string(sig) && r.finish());
    Bytes k(32);
    ASSERT_FALSE(gcry_ecc_mul_point(GCRY_ECC_CURVE25519, k.data(), priv.data(), qs.data()));
    SecretBytes kk = mpintSecret(k);
    Bytes h = exchangeHash(GCRY_MD_SHA256, "SSH-2.0-test_client", serverVersion_, ci_.payload,
                           serverKexInit, ks, Writer().string(pub).bytes(),
                           Writer().string(qs).bytes(), kk.view());
    auto key = PublicKey::parseBlob(ks);
    ASSERT_TRUE(key);
    ASSERT_FALSE(key->verify("ssh-ed25519", h, sig));
    if (sessionId_.empty()) sessionId_ = h;
    auto make = [&](char iv, char key, char mk) {
      const CipherInfo* c = findCipher(cipher_);
      size_t macLen = c->aead ? 0 : findMac(mac_)->keyLen;
      auto cp = makeCipher(
          cipher_, mac_, deriveKey(GCRY_MD_SHA256, kk.view(), h, key, sessionId_, c->keyLen).view(),
          deriveKey(GCRY_MD_SHA256, kk.view(), h, iv, sessionId_, c->ivLen).view(),
          deriveKey(GCRY_MD_SHA256, kk.view(), h, mk, sessionId_, macLen).view());
      EXPECT_TRUE(cp);
      return std::move(*cp);
    };
    auto nk = recv();
    ASSERT_EQ(nk, Bytes{kMsgNewKeys});
    in_.setCipher(make('B', 'D', 'F'));
    if (strict_) in_.resetSeq();
    send(Bytes{kMsgNewKeys});
    out_.setCipher(make('A', 'C', 'E'));
    if (strict_) out_.resetSeq();
  }

  void send(ByteView payload) { ASSERT_FALSE(out_.write(payload, ctx_)); }
  Bytes recv() {
    auto p = in_.read(ctx_);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : Bytes{0};
  }
  Result<Bytes> tryRecv() { return in_.read(ctx_); }
  Stream& stream() { return *stream_; }
  SplitStream& split() { return *stream_; }
  const Bytes& sessionId() const { return sessionId_; }
  PacketWriter& writer() { return out_; }

 private:
  Context ctx_ = Context::background().withTimeout(10s);
  std::unique_ptr<SplitStream> stream_;
  PacketReader in_;
  PacketWriter out_;
  std::string serverVersion_;
  KexInit ci_;
  std::string cipher_, mac_;
  Bytes sessionId_;
  bool strict_ = true;
};

const PrivateKey& hostKey() {
  static const PrivateKey k = [] {
    auto g = PrivateKey::generateEd25519("test");
    EXPECT_TRUE(g);
    return g ? *g : PrivateKey();
  }();
  return k;
}

struct Connected {
  std::unique_ptr<Transport> server;
  std::unique_ptr<TestClient> client;
};

// What the server's side of the socket writes, one entry per write, and the
// marks its loop's waits ask for. honoured: whether the stream says a mark
// holds its waits (on Linux the socket really holds them; elsewhere any byte
// still ends a wait, and the loop's logic runs all the same).
class RecordingStream final : public Stream {
 public:
  RecordingStream(std::unique_ptr<Stream> s, std::shared_ptr<std::vector<Bytes>> writes,
                  std::shared_ptr<std::vector<size_t>> lowWaters = nullptr, bool honoured = true)
      : s_(std::move(s)),
        writes_(std::move(writes)),
        lowWaters_(std::move(lowWaters)),
        honoured_(honoured) {}
  bool lowWaterHonoured() const override { return honoured_; }
  Result<std::optional<size_t>> tryRead(std::span<uint8_t> buf) override {
    return s_->tryRead(buf);
  }
  Result<size_t> trySend(ByteView data) override { return s_->trySend(data); }
  Result<sys::Ready> waitFor(bool read, bool write, sys::Waker* w, Duration timeout) override {
    return s_->waitFor(read, write, w, timeout);
  }
  void readLowWater(size_t n) override {
    if (lowWaters_) lowWaters_->push_back(n);
    s_->readLowWater(n);
  }
  Result<size_t> read(std::span<uint8_t> buf, const Context& ctx) override {
    return s_->read(buf, ctx);
  }
  Error readFull(std::span<uint8_t> buf, const Context& ctx) override {
    return s_->readFull(buf, ctx);
  }
  Error writeAll(ByteView data, const Context& ctx) override {
    if (writes_) {
      std::lock_guard lk(mu_);
      writes_->emplace_back(data.begin(), data.end());
    }
    return s_->writeAll(data, ctx);
  }
  void shutdown() override { s_->shutdown(); }
  std::string remoteAddr() const override { return s_->remoteAddr(); }

 private:
  std::unique_ptr<Stream> s_;
  std::mutex mu_;
  std::shared_ptr<std::vector<Bytes>> writes_;
  std::shared_ptr<std::vector<size_t>> lowWaters_;  // the loop's side only
  bool honoured_;
};

// A server transport and a test client over loopback, handshake done; with
// writes, the server's writes are recorded there, with lowWaters the marks
// its loop's waits asked for (honoured as RecordingStream says).
Connected connect(TransportConfig cfg = {}, TestClient::Options o = {},
                  std::shared_ptr<std::vector<Bytes>> writes = nullptr,
                  std::shared_ptr<std::vector<size_t>> lowWaters = nullptr,
                  bool honoured = sys::Socket::readLowWaterHonoured()) {
  cfg.hostKey = hostKey();
  auto ln = sys::Listener::listen("127.0.0.1:0");
  EXPECT_TRUE(ln);
  Context ctx = Context::background().withTimeout(10s);
  auto server = std::async(std::launch::async, [&]() -> Result<std::unique_ptr<Transport>> {
    auto s = ln->accept(ctx);
    if (!s) return fail(s.error());
    if (writes || lowWaters)
      return Transport::serverHandshake(
          std::make_unique<RecordingStream>(socketStream(std::move(*s)), writes, lowWaters,
                                            honoured),
          cfg, ctx);
    return Transport::serverHandshake(std::move(*s), cfg, ctx);
  });
  auto sock = sys::dial(ln->addr(), ctx);
  EXPECT_TRUE(sock);
  auto client = std::make_unique<TestClient>(std::move(*sock));
  client->handshake(o);
  auto tr = server.get();
  EXPECT_TRUE(tr) << tr.error().text();
  return {tr ? std::move(*tr) : nullptr, std::move(client)};
}

Context ctx10() { return Context::background().withTimeout(10s); }

TEST(Transport, HandshakeAgreesAndSendsExtInfoFirst) {
  for (bool strict : {true, false}) {
    auto c = connect({}, {.strict = strict});
    ASSERT_TRUE(c.server);
    EXPECT_EQ(c.server->sessionId(), c.client->sessionId());
    EXPECT_EQ(c.server->clientVersion(), "SSH-2.0-test_client");
    const Negotiated& n = c.server->negotiated();
    EXPECT_EQ(n.kex, "curve25519-sha256");
    EXPECT_EQ(n.hostKey, "ssh-ed25519");
    EXPECT_EQ(n.cipherIn, "chacha20-poly1305@openssh.com");
    EXPECT_EQ(n.macIn, "");
    EXPECT_EQ(n.strictKex, strict);
    EXPECT_TRUE(n.extInfo);
    EXPECT_EQ(c.server->kexCount(), 1u);
    // EXT_INFO is the first message under the new keys.
    Bytes x = c.client->recv();
    Reader r(x);
    uint8_t t;
    uint32_t count;
    std::string name, value;
    ASSERT_TRUE(r.u8(t) && r.u32(count) && r.text(name) && r.text(value) && r.finish());
    EXPECT_EQ(t, kMsgExtInfo);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(name, "server-sig-algs");
    EXPECT_EQ(value, joinNames(acceptedSignatureAlgorithms()));
  }
}

// Clients that choose their signature algorithm as soon as NEWKEYS is in
// must find server-sig-algs there already: the reply, NEWKEYS and EXT_INFO
// go out in one write, one segment on loopback.
TEST(Transport, KexReplyNewKeysAndExtInfoLeaveInOneWrite) {
  for (bool extInfo : {true, false}) {
    auto writes = std::make_shared<std::vector<Bytes>>();
    auto c = connect({}, {.extInfo = extInfo}, writes);
    ASSERT_TRUE(c.server);
    // The version line, KEXINIT, then the answer to the client's init.
    ASSERT_GE(writes->size(), 3u);
    const Bytes& w = (*writes)[2];
    auto packetAt = [&](size_t off, uint8_t& type) -> size_t {
      if (off + 6 > w.size()) return 0;
      size_t len =
          size_t(w[off]) << 24 | size_t(w[off + 1]) << 16 | size_t(w[off + 2]) << 8 | w[off + 3];
      type = w[off + 5];
      return 4 + len;  // no MAC yet under the first exchange's null keys
    };
    uint8_t t1 = 0, t2 = 0;
    size_t n1 = packetAt(0, t1);
    ASSERT_GT(n1, 0u);
    EXPECT_EQ(t1, kMsgKexEcdhReply);
    size_t n2 = packetAt(n1, t2);
    ASSERT_GT(n2, 0u);
    EXPECT_EQ(t2, kMsgNewKeys);
    // EXT_INFO, under the new keys, in the same write; nothing else.
    if (extInfo) {
      EXPECT_GT(w.size(), n1 + n2);
      EXPECT_EQ(c.client->recv()[0], kMsgExtInfo);
    } else {
      EXPECT_EQ(w.size(), n1 + n2);
    }
  }
}

TEST(Transport, NoExtInfoUnlessAsked) {
  auto c = connect({}, {.extInfo = false});
  ASSERT_TRUE(c.server);
  EXPECT_FALSE(c.server->negotiated().extInfo);
  ASSERT_FALSE(c.server->writeMessage(Bytes{kMsgServiceAccept}, ctx10()));
  EXPECT_EQ(c.client->recv(), Bytes{kMsgServiceAccept});
}

TEST(Transport, DeliversServiceMessagesAndAnswersStrayKexMessages) {
  for (auto suite : {std::pair<std::string, std::string>{"aes256-gcm@openssh.com", ""},
                     {"aes128-ctr", "hmac-sha2-512-etm@openssh.com"},
                     {"aes256-ctr", "hmac-sha2-256"}}) {
    auto c = connect({}, {.extInfo = false, .cipher = suite.first, .mac = suite.second});
    ASSERT_TRUE(c.server) << suite.first;
    EXPECT_EQ(c.server->negotiated().macOut, suite.second);
    // seq 0 (strict reset): IGNORE; 1: DEBUG; 2: a KEX_ECDH_INIT outside a kex; 3: a service
    // message.
    c.client->send(Writer().u8(kMsgIgnore).string("x").bytes());
    c.client->send(Writer().u8(kMsgDebug).boolean(false).string("m").string("").bytes());
    c.client->send(Writer().u8(kMsgKexEcdhInit).string("late").bytes());
    c.client->send(Writer().u8(kMsgServiceRequest).string("ssh-userauth").bytes());
    auto m = c.server->readMessage(ctx10());
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(*m, Writer().u8(kMsgServiceRequest).string("ssh-userauth").bytes());
    EXPECT_EQ(c.client->recv(), Writer().u8(kMsgUnimplemented).u32(2).bytes());
    // The layers above ask for UNIMPLEMENTED for what they do not know.
    c.client->send(Bytes{200, 1, 2});
    ASSERT_TRUE(c.server->readMessage(ctx10()));
    ASSERT_FALSE(c.server->sendUnimplemented(ctx10()));
    EXPECT_EQ(c.client->recv(), Writer().u8(kMsgUnimplemented).u32(4).bytes());
  }
}

TEST(Transport, PeerDisconnectEndsReadingWithItsReason) {
  auto c = connect({}, {.extInfo = false});
  ASSERT_TRUE(c.server);
  c.client->send(Writer().u8(kMsgDisconnect).u32(11).string("bye").string("").bytes());
  auto m = c.server->readMessage(ctx10());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(errPeerDisconnected()));
  EXPECT_NE(m.error().text().find("bye"), std::string::npos);
  EXPECT_TRUE(c.server->writeMessage(Bytes{kMsgIgnore}, ctx10()));  // closed now
}

TEST(Transport, BadMacEndsTheConnectionWithMacError) {
  auto c = connect({}, {.extInfo = false, .cipher = "aes256-gcm@openssh.com"});
  ASSERT_TRUE(c.server);
  // A well-framed packet (the length is in the clear with GCM) whose tag is wrong.
  Bytes forged = {0, 0, 0, 32};
  forged.resize(4 + 32 + 16, 0x41);
  ASSERT_FALSE(c.client->stream().writeAll(forged, ctx10()));
  auto m = c.server->readMessage(ctx10());
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().text().find("message authentication code incorrect"), std::string::npos)
      << m.error().text();
  auto d = c.client->recv();
  ASSERT_GE(d.size(), 5u);
  EXPECT_EQ(d[0], kMsgDisconnect);
  EXPECT_EQ(Writer().u32(kDisconnectMacError).bytes(), Bytes(d.begin() + 1, d.begin() + 5));
}

// Our key exchange holds what the layers above send until NEWKEYS, in
// order, without waiting; what the client sent before its KEXINIT still
// reaches them.
TEST(Transport, ServerRekeyHoldsMessagesAndStillDeliversEarlyOnes) {
  TransportConfig cfg;
  cfg.rekeyBytes = 2000;
  auto c = connect(cfg, {.extInfo = false});
  ASSERT_TRUE(c.server);
  Transport& s = *c.server;

  // Traffic from the server passes the byte limit: the next write starts a kex.
  Bytes big = Writer().u8(94).string(Bytes(3000, 'd')).take();
  ASSERT_FALSE(s.writeMessage(big, ctx10()));
  EXPECT_EQ(c.client->recv(), big);
  auto t0 = SteadyClock::now();
  ASSERT_FALSE(s.writeMessage(Bytes{94, 'w'}, ctx10()));
  ASSERT_FALSE(s.writeMessage(Bytes{94, 'v'}, ctx10()));
  EXPECT_LT(SteadyClock::now() - t0, 2s);  // held, not waited for
  EXPECT_TRUE(s.holding());
  Bytes kexinit = c.client->recv();
  ASSERT_EQ(kexinit[0], kMsgKexInit);

  // A message sent before the client's KEXINIT still reaches the layers above.
  c.client->send(Bytes{94, 'e'});
  auto early = s.readMessage(ctx10());
  ASSERT_TRUE(early) << early.error().text();
  EXPECT_EQ(*early, (Bytes{94, 'e'}));

  c.client->sendKexInit();
  std::thread reader([&] {
    auto m = s.readMessage(ctx10());
    EXPECT_TRUE(m) << m.error().text();
    if (m) {
      EXPECT_EQ(*m, (Bytes{94, 'a'}));
    }
  });
  ASSERT_NO_FATAL_FAILURE(c.client->finishKex(kexinit));
  // The held messages come under the new keys, after NEWKEYS, in order.
  EXPECT_EQ(c.client->recv(), (Bytes{94, 'w'}));
  EXPECT_EQ(c.client->recv(), (Bytes{94, 'v'}));
  c.client->send(Bytes{94, 'a'});
  reader.join();
  EXPECT_FALSE(s.holding());
  EXPECT_EQ(s.kexCount(), 2u);
  EXPECT_EQ(s.sessionId(), c.client->sessionId());
}

TEST(Transport, ReaderRepliesDuringOwnKexAreQueuedNotBlocked) {
  TransportConfig cfg;
  cfg.rekeyBytes = 2000;
  auto c = connect(cfg, {.extInfo = false});
  ASSERT_TRUE(c.server);
  Transport& s = *c.server;
  c.client->send(Writer().u8(94).string(Bytes(3000, 'r')).bytes());
  ASSERT_TRUE(s.readMessage(ctx10()));
  c.client->send(Bytes{94, 'q'});
  // Past the limit on input: the next read sends our KEXINIT first.
  auto m = s.readMessage(ctx10());
  ASSERT_TRUE(m);
  Bytes kexinit = c.client->recv();
  ASSERT_EQ(kexinit[0], kMsgKexInit);
  // The reader thread itself answers: this must not wait for the kex it runs.
  ASSERT_FALSE(s.writeMessage(Bytes{94, 'z'}, ctx10()));
  std::thread reader([&] {
    auto r = s.readMessage(ctx10());
    EXPECT_TRUE(r) << r.error().text();
  });
  c.client->sendKexInit();
  ASSERT_NO_FATAL_FAILURE(c.client->finishKex(kexinit));
  EXPECT_EQ(c.client->recv(), (Bytes{94, 'z'}));
  c.client->send(Bytes{94, 'x'});
  reader.join();
  EXPECT_EQ(s.kexCount(), 2u);
}

TEST(Transport, RekeyAfterTheInterval) {
  auto clock = std::make_shared<sys::FakeClock>();
  TransportConfig cfg;
  cfg.clock = clock;
  cfg.rekeyInterval = std::chrono::seconds(600);
  auto c = connect(cfg, {.extInfo = false});
  ASSERT_TRUE(c.server);
  Transport& s = *c.server;
  clock->advance(599s);
  ASSERT_FALSE(s.writeMessage(Bytes{94, '1'}, ctx10()));
  EXPECT_EQ(c.client->recv(), (Bytes{94, '1'}));
  clock->advance(1s);
  // Starts our KEXINIT; the message itself is held until NEWKEYS.
  ASSERT_FALSE(s.writeMessage(Bytes{94, '2'}, ctx10()));
  Bytes kexinit = c.client->recv();
  ASSERT_EQ(kexinit[0], kMsgKexInit);
  std::thread reader([&] { EXPECT_TRUE(s.readMessage(ctx10())); });
  c.client->sendKexInit();
  ASSERT_NO_FATAL_FAILURE(c.client->finishKex(kexinit));
  EXPECT_EQ(c.client->recv(), (Bytes{94, '2'}));
  c.client->send(Bytes{94, 'x'});
  reader.join();
  EXPECT_EQ(s.kexCount(), 2u);
}

TEST(Transport, ClientRekeyAnytime) {
  auto c = connect({}, {.extInfo = false, .cipher = "aes128-gcm@openssh.com"});
  ASSERT_TRUE(c.server);
  Transport& s = *c.server;
  std::thread reader([&] {
    auto m = s.readMessage(ctx10());
    EXPECT_TRUE(m) << m.error().text();
    if (m) {
      EXPECT_EQ(*m, (Bytes{94, 'n'}));
    }
  });
  c.client->sendKexInit();
  Bytes si = c.client->recv();
  ASSERT_EQ(si[0], kMsgKexInit);
  ASSERT_NO_FATAL_FAILURE(c.client->finishKex(si));
  c.client->send(Bytes{94, 'n'});
  reader.join();
  EXPECT_EQ(s.kexCount(), 2u);
  ASSERT_FALSE(s.writeMessage(Bytes{94, 'o'}, ctx10()));
  EXPECT_EQ(c.client->recv(), (Bytes{94, 'o'}));
}

// close() is the one call safe from another thread: it wakes a reader
// blocked on the socket. DISCONNECT tells the peer why, once.
TEST(Transport, CloseWakesBlockedReaderAndDisconnectTellsThePeer) {
  {
    auto c = connect({}, {.extInfo = false});
    ASSERT_TRUE(c.server);
    std::promise<Error> done;
    std::thread reader([&] {
      auto m = c.server->readMessage(Context::background());
      done.set_value(m ? Error() : m.error());
    });
    std::this_thread::sleep_for(50ms);
    c.server->close();
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get().is(sys::errSocketClosed()));
    reader.join();
  }
  auto c = connect({}, {.extInfo = false});
  ASSERT_TRUE(c.server);
  c.server->disconnect(kDisconnectByApplication, "shutting down");
  auto d = c.client->recv();
  EXPECT_EQ(d[0], kMsgDisconnect);
  c.server->disconnect(kDisconnectByApplication, "again");  // harmless
  EXPECT_TRUE(c.server->writeMessage(Bytes{kMsgIgnore}, ctx10()));
}

// The loop's wait ends after a short while with no message for it.
void expectNoInput(Transport& s, sys::Waker& w) {
  auto in = s.waitInput(w, 10ms, false);
  ASSERT_TRUE(in.has_value()) << in.error().text();
  EXPECT_FALSE(*in);
}

// The loop's side never waits for the network: a client that does not read
// leaves output pending, and flushOutput says so at once.
TEST(Transport, LoopOutputNeverWaitsForAPeerThatDoesNotRead) {
  auto c = connect({}, {.extInfo = false});
  ASSERT_TRUE(c.server);
  Transport& s = *c.server;
  sys::Waker w;
  ASSERT_NO_FATAL_FAILURE(expectNoInput(s, w));
  Bytes big(32 * 1024, 'x');
  big[0] = 94;
  auto t0 = SteadyClock::now();
  // Loopback buffers take a few MB.
  for (int i = 0; i < 2000 && s.outputPending() == 0; ++i) {
    ASSERT_FALSE(s.queueMessage(big, {}));
    auto done = s.flushOutput();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(*done, s.outputPending() == 0);
  }
  EXPECT_GT(s.outputPending(), 0u);
  EXPECT_LT(SteadyClock::now() - t0, 5s);
  // Not writable while the peer reads nothing; the waker still ends the wait.
  w.wake();
  auto woken = s.waitInput(w, 10s, true);
  ASSERT_TRUE(woken.has_value());
  EXPECT_FALSE(*woken);
  s.close();
  EXPECT_FALSE(s.flushOutput().has_value());
}

// Inside a packet the loop's wait asks to end only once the rest of it is
// there (capped), and between packets for any byte; the packet then comes
// whole. On Linux the socket holds the wait for real.
TEST(Transport, LoopWaitsForTheRestOfAPacket) {
  for (size_t size : {size_t(20000), size_t(100000)}) {
    SCOPED_TRACE(size);
    auto marks = std::make_shared<std::vector<size_t>>();
    auto c = connect({}, {.extInfo = false, .cipher = "aes256-gcm@openssh.com"}, nullptr, marks);
    ASSERT_TRUE(c.server);
    Transport& s = *c.server;
    sys::Waker w;
    ASSERT_NO_FATAL_FAILURE(expectNoInput(s, w));
    // A data message whose packet is 4 + 1 + payload + padding + 16 bytes.
    Bytes msg = Writer().u8(kMsgChannelData).u32(0).string(Bytes(size, 'd')).take();
    size_t bs = 16, aligned = 1 + msg.size(), pad = bs - aligned % bs;
    if (pad < 4) pad += bs;
    size_t total = 4 + 1 + msg.size() + pad + 16, first = 100;
    c.client->split().holdAfter(first);
    c.client->send(msg);
    for (int i = 0; i < 2; ++i) {  // the first wait may take the head only
      auto part = s.waitInput(w, 50ms, false);
      ASSERT_TRUE(part.has_value());
      EXPECT_FALSE(*part);
    }
    ASSERT_FALSE(marks->empty());
    EXPECT_EQ(marks->back(), std::min<size_t>(total - first, 64 * 1024));
    ASSERT_FALSE(c.client->split().release(ctx10()));
    bool got = false;
    for (int i = 0; i < 100 && !got; ++i) {
      auto r = s.waitInput(w, 5s, false);
      ASSERT_TRUE(r.has_value());
      got = *r;
    }
    ASSERT_TRUE(got);
    auto v = s.readView(ctx10());
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_EQ(Bytes(v->begin(), v->end()), msg);
    // Between packets: any byte.
    ASSERT_NO_FATAL_FAILURE(expectNoInput(s, w));
    EXPECT_EQ(marks->back(), 1u);
  }
}

// The loop's side as the connection runs it: waits, reads every whole
// message into got, writes what is framed; until done() (the bounds only
// make a fault fail instead of hanging), or with end until reading fails
// (the error goes there).
bool drive(Transport& s, sys::Waker& w, std::vector<Bytes>& got, const std::function<bool()>& done,
           Error* end = nullptr) {
  auto giveUp = SteadyClock::now() + 20s;
  for (int i = 0; i < 5000 && !done() && SteadyClock::now() < giveUp; ++i) {
    auto in = s.waitInput(w, 2s, s.outputPending() > 0);
    if (!in) return false;
    w.clear();
    for (bool more = *in; more;) {
      auto v = s.readView(ctx10());
      if (!v) {
        if (end) *end = v.error();
        return end != nullptr;
      }
      more = !v->empty();
      if (more) got.emplace_back(v->begin(), v->end());
    }
    if (!s.flushOutput()) return false;
  }
  return done();
}

Bytes channelData(size_t n, char fill = 'd') {
  return Writer().u8(kMsgChannelData).u32(0).string(Bytes(n, uint8_t(fill))).take();
}

constexpr size_t kStreamMark = 256 * 1024;

bool anyMark(const std::vector<size_t>& marks, size_t mark) {
  return std::find(marks.begin(), marks.end(), mark) != marks.end();
}

// A connection whose server side the test runs as the loop does, with the
// marks its waits ask for; after start() its first wait has passed.
class Loop : public ::testing::Test {
 protected:
  void start(bool honoured = sys::Socket::readLowWaterHonoured()) {
    marks_ = std::make_shared<std::vector<size_t>>();
    c = connect({}, {.extInfo = false}, nullptr, marks_, honoured);
    ASSERT_TRUE(c.server);
    ASSERT_NO_FATAL_FAILURE(expectNoInput(*c.server, w));
  }
  Transport& s() { return *c.server; }
  const std::vector<size_t>& marks() const { return *marks_; }

  Connected c;
  sys::Waker w;

 private:
  std::shared_ptr<std::vector<size_t>> marks_;
};

// Full-size packets that keep coming raise the loop's mark, so that it wakes
// once for many of them; a short tail that meets the raised wait, with
// nothing after it, still arrives (the wait gives up after a moment), and
// then the mark is back to any byte. Where the stream says a mark does not
// hold, none is raised.
TEST_F(Loop, CoalescesAStreamAndStillDeliversItsTail) {
  for (bool honoured : {sys::Socket::readLowWaterHonoured(), false}) {
    SCOPED_TRACE(honoured);
    ASSERT_NO_FATAL_FAILURE(start(honoured));
    constexpr size_t kPackets = 48;
    Bytes data = channelData(32 * 1024), tail = channelData(5, 't');
    // The tail leaves once the server has all of the stream, so that it
    // meets the server's next wait. A client thread that stalls for a while
    // ends the stream early; then the run is repeated.
    bool tailMetRaisedMark = false;
    for (int run = 0; run < 10 && !tailMetRaisedMark; ++run) {
      std::atomic<size_t> delivered{0};
      std::thread client([&] {
        for (size_t i = 0; i < kPackets; ++i) c.client->send(data);
        auto giveUp = SteadyClock::now() + 20s;
        while (delivered.load() < kPackets && SteadyClock::now() < giveUp)
          std::this_thread::sleep_for(100us);
        c.client->send(tail);
      });
      std::vector<Bytes> got;
      bool all = drive(s(), w, got, [&] {
        delivered = got.size();
        return got.size() == kPackets + 1;
      });
      client.join();
      ASSERT_TRUE(all) << got.size();
      EXPECT_EQ(got.front(), data);
      EXPECT_EQ(got.back(), tail);
      // The tail came during a raised wait: the mark drops at the next one.
      tailMetRaisedMark = marks().back() == kStreamMark;
      if (!honoured) break;
    }
    EXPECT_EQ(tailMetRaisedMark, honoured);
    EXPECT_EQ(anyMark(marks(), kStreamMark), honoured);
    // Quiet afterwards: the next wait asks for any byte again.
    ASSERT_NO_FATAL_FAILURE(expectNoInput(s(), w));
    EXPECT_EQ(marks().back(), 1u);
  }
}

// A request and its answer, small or full-size, never wait for more than
// the peer sends: the mark stays within the packet being read.
TEST_F(Loop, NeverRaisesTheMarkForRequestsAndAnswers) {
  ASSERT_NO_FATAL_FAILURE(start());
  Bytes answer = channelData(10, 'a');
  // Request size, and the most the wait may ask for (the rest of a packet).
  struct Case {
    size_t size, most;
  };
  for (Case k : {Case{10, 1}, Case{32 * 1024, 64 * 1024}}) {
    size_t size = k.size;
    SCOPED_TRACE(size);
    size_t from = marks().size();
    for (int i = 0; i < 8; ++i) {
      Bytes req = channelData(size, char('0' + i));
      c.client->send(req);
      std::vector<Bytes> got;
      ASSERT_TRUE(drive(s(), w, got, [&] { return !got.empty(); }));
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], req);
      ASSERT_FALSE(s().queueMessage(answer, {}));
      ASSERT_TRUE(s().flushOutput().has_value());
      EXPECT_EQ(c.client->recv(), answer);
    }
    for (size_t i = from; i < marks().size(); ++i) EXPECT_LE(marks()[i], k.most) << i;
  }
}

// Right after a stream the client starts a key exchange and waits for our
// answers: it completes, and data under the new keys follows.
TEST_F(Loop, KeyExchangeRightAfterAStream) {
  ASSERT_NO_FATAL_FAILURE(start());
  Bytes data = channelData(32 * 1024), after = channelData(7, 'n');
  std::thread client([&] {
    for (int i = 0; i < 64; ++i) c.client->send(data);
    c.client->sendKexInit();
    Bytes si = c.client->recv();
    ASSERT_EQ(si[0], kMsgKexInit);
    c.client->finishKex(si);
    c.client->send(after);
  });
  std::vector<Bytes> got;
  bool all = drive(s(), w, got, [&] { return got.size() == 65; });
  client.join();
  ASSERT_TRUE(all) << got.size();
  EXPECT_EQ(got.back(), after);
  EXPECT_EQ(s().kexCount(), 2u);
}

// The peer's end ends a wait whatever mark it asked for: a stream cut off
// in the middle of a packet is reported at once, not after the pause.
TEST_F(Loop, EndOfStreamEndsARaisedWait) {
  Bytes data = channelData(32 * 1024);
  // A server slower than its client (a loaded machine, a sanitizer) may read
  // the whole stream without waiting, so that no mark is raised: the run is
  // repeated on a new connection until one was.
  bool raised = false;
  for (int run = 0; run < 10 && !raised; ++run) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::thread client([&] {
      for (int i = 0; i < 64; ++i) c.client->send(data);
      // Half a packet, then the end.
      c.client->split().holdAfter(1000);
      c.client->send(data);
      c.client->stream().shutdown();
    });
    std::vector<Bytes> got;
    Error end;
    bool ended = drive(
        s(), w, got, [] { return false; }, &end);
    client.join();
    ASSERT_TRUE(ended) << got.size();
    EXPECT_EQ(got.size(), 64u);
    EXPECT_EQ(end.text(), "EOF");
    raised = anyMark(marks(), kStreamMark);
    if (!sys::Socket::readLowWaterHonoured()) break;  // none is ever raised there
  }
  EXPECT_EQ(raised, sys::Socket::readLowWaterHonoured());
}

}  // namespace
}  // namespace orv::ssh
