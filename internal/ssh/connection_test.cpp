#include "internal/ssh/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "internal/ssh/fake/fake_transport.h"
#include "internal/ssh/userauth.h"
#include "internal/ssh/wire.h"
#include "internal/sys/fake/clock.h"

namespace orv::ssh {
namespace {

using namespace std::chrono_literals;
using fake::FakeTransport;
using fake::Wire;

Context shortCtx(std::chrono::milliseconds d = 3000ms) {
  return Context::background().withTimeout(d);
}

// A logged-in connection over a fake transport; the test plays the client.
struct Client {
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::unique_ptr<ServerConn> conn;

  // start: run the connection on its own thread (else the test runs it).
  // wrap: the transport the connection runs on, around the fake one.
  using Wrap = std::function<std::unique_ptr<Transport>(std::unique_ptr<FakeTransport>)>;
  explicit Client(ServerConfig cfg = {}, bool start = true, const Wrap& wrap = nullptr) {
    auto key = PrivateKey::generateEd25519("t");
    EXPECT_TRUE(key.has_value());
    cfg.checkKey = [](std::string_view, const PublicKey&, std::string_view) -> Result<KeyGrant> {
      return KeyGrant{};
    };
    auto t = std::make_unique<FakeTransport>(wire);
    Bytes sid = t->sessionId();
    Writer sr;
    sr.u8(kMsgServiceRequest).string("ssh-userauth");
    wire->push(sr.take());
    Bytes data =
        userauthSignedData(sid, "node", "ssh-connection", "ssh-ed25519", key->publicKey().blob());
    Writer ur;
    ur.u8(kMsgUserauthRequest)
        .string("node")
        .string("ssh-connection")
        .string("publickey")
        .boolean(true)
        .string("ssh-ed25519")
        .string(key->publicKey().blob())
        .string(*key->sign("ssh-ed25519", data));
    wire->push(ur.take());
    std::unique_ptr<Transport> tt = wrap ? wrap(std::move(t)) : std::move(t);
    auto c = start ? ServerConn::handshake(std::move(tt), cfg, shortCtx())
                   : ServerConn::login(std::move(tt), cfg, shortCtx());
    EXPECT_TRUE(c.has_value()) << c.error().text();
    conn = std::move(*c);
    EXPECT_EQ(next()[0], kMsgServiceAccept);
    EXPECT_EQ(next()[0], kMsgUserauthSuccess);
  }

  void send(const Writer& w) { wire->push(w.bytes()); }
  Bytes next() {
    auto m = wire->take();
    EXPECT_TRUE(m.has_value()) << "no message from the server";
    return m ? *m : Bytes{0};
  }
  bool quiet(std::chrono::milliseconds d = 100ms) { return !wire->take(d).has_value(); }

  void open(uint32_t peerId, uint32_t window = 1 << 20, uint32_t maxPacket = 32768,
            std::string_view type = "session") {
    Writer w;
    w.u8(kMsgChannelOpen).string(type).u32(peerId).u32(window).u32(maxPacket);
    send(w);
  }
  // Opens a channel and accepts it; returns the server side.
  std::shared_ptr<Channel> openAccepted(uint32_t peerId, uint32_t window = 1 << 20,
                                        uint32_t maxPacket = 32768) {
    open(peerId, window, maxPacket);
    auto nc = conn->nextChannel(shortCtx());
    EXPECT_TRUE(nc.has_value());
    auto ch = nc->accept();
    EXPECT_TRUE(ch.has_value());
    Bytes conf = next();
    EXPECT_EQ(conf[0], kMsgChannelOpenConfirmation);
    return *ch;
  }
  void request(uint32_t id, std::string_view type, bool want, ByteView payload = {}) {
    Writer w;
    w.u8(kMsgChannelRequest).u32(id).string(type).boolean(want).raw(payload);
    send(w);
  }
  void data(uint32_t id, size_t n, uint8_t fill = 'x') {
    Writer w;
    w.u8(kMsgChannelData).u32(id).string(Bytes(n, fill));
    send(w);
  }
  void adjust(uint32_t id, uint32_t n) {
    send(Writer().u8(kMsgChannelWindowAdjust).u32(id).u32(n));
  }
  void simple(uint8_t type, uint32_t id) {
    Writer w;
    w.u8(type).u32(id);
    send(w);
  }
};

// Parsed DATA or EXTENDED_DATA message.
struct DataMsg {
  uint8_t type;
  uint32_t id, ext = 0;
  size_t size;
};
DataMsg parseData(const Bytes& m) {
  Reader r(m);
  DataMsg d{};
  ByteView b;
  EXPECT_TRUE(r.u8(d.type) && r.u32(d.id));
  if (d.type == kMsgChannelExtendedData) {
    EXPECT_TRUE(r.u32(d.ext));
  }
  EXPECT_TRUE(r.string(b) && r.finish());
  d.size = b.size();
  return d;
}

TEST(Connection, OpenAcceptAnnouncesOurWindowAndPacket) {
  ServerConfig cfg;
  cfg.channelWindow = 1000;
  cfg.channelMaxPacket = 500;
  Client c(cfg);
  c.open(7);
  auto nc = c.conn->nextChannel(shortCtx());
  ASSERT_TRUE(nc.has_value());
  EXPECT_EQ(nc->type(), "session");
  ASSERT_TRUE(nc->accept().has_value());
  Bytes msg = c.next();
  Reader r(msg);
  uint8_t t;
  uint32_t peer, ours, win, maxp;
  ASSERT_TRUE(r.u8(t) && r.u32(peer) && r.u32(ours) && r.u32(win) && r.u32(maxp) && r.finish());
  EXPECT_EQ(t, kMsgChannelOpenConfirmation);
  EXPECT_EQ(peer, 7u);
  EXPECT_EQ(ours, 0u);
  EXPECT_EQ(win, 1000u);
  EXPECT_EQ(maxp, 500u);
}

TEST(Connection, RejectCarriesReasonAndText) {
  struct Case {
    bool drop;  // the caller drops the open unanswered
    uint32_t reason;
    std::string text;
  };
  for (const Case& k : {Case{false, kOpenUnknownChannelType, "only session channels"},
                        Case{false, kOpenResourceShortage, "too many channels"},
                        Case{true, kOpenAdministrativelyProhibited, "refused"}}) {
    Client c;
    c.open(3, 1000, 1000, "direct-tcpip");
    {
      auto nc = c.conn->nextChannel(shortCtx());
      ASSERT_TRUE(nc.has_value());
      EXPECT_EQ(nc->type(), "direct-tcpip");
      if (!k.drop) {
        EXPECT_FALSE(nc->reject(k.reason, k.text));
      }
    }
    Bytes msg = c.next();
    Reader r(msg);
    uint8_t t;
    uint32_t peer, reason;
    std::string text, lang;
    ASSERT_TRUE(r.u8(t) && r.u32(peer) && r.u32(reason) && r.text(text) && r.text(lang) &&
                r.finish());
    EXPECT_EQ(t, kMsgChannelOpenFailure);
    EXPECT_EQ(peer, 3u);
    EXPECT_EQ(reason, k.reason);
    EXPECT_EQ(text, k.text);
  }
}

TEST(Connection, RequestsInOrderRepliesInOrder) {
  Client c;
  auto ch = c.openAccepted(1);
  Writer exec;
  exec.string("hello");
  c.request(0, "pty-req", true);
  c.request(0, "env", false);
  c.request(0, "exec", true, exec.bytes());
  c.request(0, "shell", true);
  auto r1 = ch->nextRequest(shortCtx());
  auto r2 = ch->nextRequest(shortCtx());
  auto r3 = ch->nextRequest(shortCtx());
  auto r4 = ch->nextRequest(shortCtx());
  ASSERT_TRUE(r1 && r2 && r3 && r4);
  EXPECT_EQ(r1->type(), "pty-req");
  EXPECT_FALSE(r2->wantReply());
  EXPECT_EQ(r3->type(), "exec");
  EXPECT_EQ(parseStringPayload(r3->payload()), "hello");
  // Answering the exec first holds its reply until the pty-req has its own.
  EXPECT_FALSE(r3->reply(true));
  EXPECT_TRUE(c.quiet());
  EXPECT_FALSE(r2->reply(true));  // no reply wanted: nothing sent
  EXPECT_FALSE(r1->reply(false));
  EXPECT_EQ(c.next()[0], kMsgChannelFailure);
  EXPECT_EQ(c.next()[0], kMsgChannelSuccess);
  { auto dropped = std::move(*r4); }  // dropped unanswered: failure
  EXPECT_EQ(c.next()[0], kMsgChannelFailure);
}

TEST(Connection, RefusedRequestsAreAnsweredByTheConnectionInOrder) {
  Client c;
  auto ch = c.openAccepted(1);
  c.request(0, "exec", true);
  auto exec = ch->nextRequest(shortCtx());
  ASSERT_TRUE(exec);
  // Waiting before the refusal, unanswered: answered in turn after the exec.
  c.request(0, "env", true);
  c.request(0, "signal", false);
  ASSERT_TRUE(c.quiet(50ms));
  ch->refuseRequests();
  c.request(0, "shell", true);
  EXPECT_TRUE(c.quiet());  // the exec's reply is still due first
  EXPECT_FALSE(exec->reply(true));
  EXPECT_EQ(c.next()[0], kMsgChannelSuccess);
  EXPECT_EQ(c.next()[0], kMsgChannelFailure);  // env
  EXPECT_EQ(c.next()[0], kMsgChannelFailure);  // shell
  EXPECT_TRUE(c.quiet(50ms));                  // signal wanted no reply
  // Nothing is left for the session to take.
  EXPECT_FALSE(ch->nextRequest(Context::background().withTimeout(50ms)));
}

TEST(Connection, StringPayload) {
  Writer one, two;
  one.string("collect cpu");
  two.string("a").string("b");
  EXPECT_EQ(parseStringPayload(one.bytes()), "collect cpu");
  EXPECT_EQ(parseStringPayload(two.bytes()), std::nullopt);
  EXPECT_EQ(parseStringPayload(Bytes{0, 0, 0, 5, 'a'}), std::nullopt);
}

TEST(Connection, WritesHonourPeerWindowAndMaxPacket) {
  Client c;
  auto ch = c.openAccepted(9, /*window=*/10, /*maxPacket=*/4);
  auto done = std::async(std::launch::async, [&] { return ch->write(Bytes(14, 'o'), shortCtx()); });
  std::vector<size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    DataMsg d = parseData(c.next());
    EXPECT_EQ(d.type, kMsgChannelData);
    EXPECT_EQ(d.id, 9u);
    sizes.push_back(d.size);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
  EXPECT_TRUE(c.quiet());  // window used up: the rest waits
  c.adjust(0, 3);
  EXPECT_EQ(parseData(c.next()).size, 3u);
  EXPECT_TRUE(c.quiet());
  c.adjust(0, 3);
  EXPECT_EQ(parseData(c.next()).size, 1u);
  EXPECT_FALSE(done.get());
}

TEST(Connection, StderrExitStatusEofClose) {
  Client c;
  auto ch = c.openAccepted(2);
  ASSERT_FALSE(ch->writeStderr(toBytes("bad\n"), shortCtx()));
  ASSERT_FALSE(ch->sendExitStatus(1, shortCtx()));
  ASSERT_FALSE(ch->closeWrite(shortCtx()));
  ch->close();
  DataMsg d = parseData(c.next());
  EXPECT_EQ(d.type, kMsgChannelExtendedData);
  EXPECT_EQ(d.ext, 1u);
  EXPECT_EQ(d.size, 4u);
  Bytes msg = c.next();
  Reader r(msg);
  uint8_t t;
  uint32_t id, code;
  std::string type;
  bool want = true;
  ASSERT_TRUE(r.u8(t) && r.u32(id) && r.text(type) && r.boolean(want) && r.u32(code) && r.finish());
  EXPECT_EQ(t, kMsgChannelRequest);
  EXPECT_EQ(type, "exit-status");
  EXPECT_FALSE(want);
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(c.next()[0], kMsgChannelEof);
  EXPECT_EQ(c.next()[0], kMsgChannelClose);
  // Nothing goes out after CLOSE.
  EXPECT_TRUE(ch->write(toBytes("late"), shortCtx()));
  EXPECT_TRUE(c.quiet());
}

TEST(Connection, IdReusedOnlyAfterBothCloses) {
  Client c;
  auto a = c.openAccepted(10);
  EXPECT_EQ(a->id(), 0u);
  a->close();
  EXPECT_EQ(c.next()[0], kMsgChannelClose);
  auto b = c.openAccepted(11);
  EXPECT_EQ(b->id(), 1u);  // 0 waits for the peer's CLOSE
  c.simple(kMsgChannelClose, 0);
  // The peer's CLOSE for 1 first: we answer it, and 1 is free too.
  c.simple(kMsgChannelClose, 1);
  EXPECT_EQ(c.next()[0], kMsgChannelClose);
  EXPECT_TRUE(b->peerClosed());
  auto d = c.openAccepted(12);
  EXPECT_EQ(d->id(), 0u);
  auto e = c.openAccepted(13);
  EXPECT_EQ(e->id(), 1u);
}

// The close callback (the server frees the session's place there) runs on
// the connection's thread; a peer that sees our exit status closes and opens
// the next channel at once. The open after its CLOSE is dispatched only
// after that callback, so it finds the place free.
TEST(Connection, PeerCloseWaitsForOurCloseCallback) {
  Client c;
  auto a = c.openAccepted(10);
  std::promise<void> started, release;
  auto releaseDone = release.get_future().share();
  std::atomic<bool> done{false};
  a->onClose([&] {
    started.set_value();
    releaseDone.wait_for(5s);
    done = true;
  });
  auto closing = std::async(std::launch::async, [&] { a->close(); });
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  c.simple(kMsgChannelClose, 0);
  c.open(11);
  auto releasing = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(200ms);
    release.set_value();
  });
  auto nc = c.conn->nextChannel(Context::background().withTimeout(5s));
  ASSERT_TRUE(nc.has_value());
  EXPECT_TRUE(done) << "the open after the peer's CLOSE came before our close callback ended";
  releasing.get();
  closing.get();
}

// The peer's CLOSE arrives while ours is still being written: the id must
// come back once (not once on each side), and only after our CLOSE went out,
// or a channel opened in between loses its entry (its messages then end the
// connection as "unknown channel").
TEST(Connection, PeerCloseDuringOurCloseFreesTheIdOnce) {
  Client c;
  auto a = c.openAccepted(10);
  c.wire->stall(true);
  auto closing = std::async(std::launch::async, [&] { a->close(); });
  {
    std::unique_lock lk(c.wire->mu);
    ASSERT_TRUE(c.wire->cv.wait_for(lk, 2s, [&] { return c.wire->blockedWriters > 0; }));
  }
  c.simple(kMsgChannelClose, 0);
  c.open(11);
  auto nc = c.conn->nextChannel(shortCtx());
  ASSERT_TRUE(nc.has_value());
  auto accepting = std::async(std::launch::async, [&] { return nc->accept(); });
  std::this_thread::sleep_for(50ms);  // let the reader and the accept run first
  c.wire->stall(false);
  closing.get();
  auto b = accepting.get();
  ASSERT_TRUE(b.has_value());
  // Our CLOSE of id 0 was on its way (queued) before the peer's arrived, so
  // the id may serve again: the peer meets the CLOSE first.
  EXPECT_EQ(c.next()[0], kMsgChannelClose);
  Bytes conf = c.next();
  Reader cr(conf);
  uint8_t ct;
  uint32_t peer, ours;
  ASSERT_TRUE(cr.u8(ct) && cr.u32(peer) && cr.u32(ours));
  EXPECT_EQ(ct, kMsgChannelOpenConfirmation);
  EXPECT_EQ(peer, 11u);
  EXPECT_EQ(ours, (*b)->id());
  // The new channel still takes requests.
  c.request((*b)->id(), "exec", false);
  auto req = (*b)->nextRequest(shortCtx());
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->type(), "exec");
  EXPECT_FALSE(c.conn->closed()) << c.wire->disconnectText;
}

TEST(Connection, ReadGrantsWindowBackAndEndsAtEof) {
  ServerConfig cfg;
  cfg.channelWindow = 1000;
  cfg.channelMaxPacket = 500;
  Client c(cfg);
  auto ch = c.openAccepted(4);
  Bytes buf(2000);
  auto readAll = [&](size_t want) {
    size_t total = 0;
    while (total < want) {
      auto n = ch->read(buf, shortCtx());
      if (!n || *n == 0) break;
      total += *n;
    }
    return total;
  };
  c.data(0, 500);
  EXPECT_EQ(readAll(500), 500u);
  Bytes msg = c.next();
  Reader r(msg);
  uint8_t t;
  uint32_t id, n;
  ASSERT_TRUE(r.u8(t) && r.u32(id) && r.u32(n) && r.finish());
  EXPECT_EQ(t, kMsgChannelWindowAdjust);
  EXPECT_EQ(id, 4u);
  EXPECT_EQ(n, 500u);
  // The whole window again is usable: beyond the first grant would be a fault.
  c.data(0, 500);
  c.data(0, 400);
  c.simple(kMsgChannelEof, 0);
  EXPECT_EQ(readAll(2000), 900u);
  auto end = ch->read(buf, shortCtx());
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);
  EXPECT_TRUE(ch->peerEof());
  EXPECT_FALSE(c.conn->closed());
}

// A client may send its input, EOF and CLOSE at once; what came before the
// CLOSE is still read in full, and only then does the input end.
TEST(Connection, InputBeforeThePeersCloseIsStillRead) {
  for (bool eof : {true, false}) {
    SCOPED_TRACE(eof ? "data, EOF, CLOSE" : "data, CLOSE");
    Client c;
    auto ch = c.openAccepted(4);
    c.data(0, 3000, 'k');
    if (eof) c.simple(kMsgChannelEof, 0);
    c.simple(kMsgChannelClose, 0);
    // Our CLOSE answers theirs: the loop has taken all of it.
    Bytes m = c.next();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[0], kMsgChannelClose);
    Bytes buf(1024), got;
    for (;;) {
      auto n = ch->read(buf, shortCtx());
      if (!eof && !n) {
        // Without EOF the input was cut off: not a clean end.
        EXPECT_TRUE(n.error().is(errChannelClosed())) << n.error().text();
        break;
      }
      ASSERT_TRUE(n.has_value()) << n.error().text();
      if (*n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
    EXPECT_EQ(got, Bytes(3000, 'k'));
  }
}

// A reader waiting on an empty channel has input copied straight into its
// own buffer; what does not fit waits in the channel's and comes next. The
// bytes arrive whole and in order whatever the buffer's size, in bursts of
// packets taken in one turn and in packets that find the reader waiting.
TEST(Connection, InputArrivesWholeAndInOrderWhateverTheReadersBuffer) {
  auto pattern = [](size_t pos) { return uint8_t(pos ^ (pos >> 8) ^ (pos >> 16)); };
  for (size_t bufSize : {size_t(1), size_t(700), size_t(4096), size_t(100000)}) {
    SCOPED_TRACE(bufSize);
    Client c;
    auto ch = c.openAccepted(4);
    std::atomic<size_t> taken{0};
    Bytes got;
    auto reading = std::async(std::launch::async, [&] {
      Bytes buf(bufSize);
      for (;;) {
        auto n = ch->read(buf, shortCtx());
        if (!n) return n.error();
        if (*n == 0) return Error{};
        got.insert(got.end(), buf.begin(), buf.begin() + ptrdiff_t(*n));
        taken += *n;
      }
    });
    Bytes sent;
    auto burst = [&](std::initializer_list<size_t> sizes) {
      for (size_t size : sizes) {
        Bytes d(size);
        for (size_t i = 0; i < size; ++i) d[i] = pattern(sent.size() + i);
        sent.insert(sent.end(), d.begin(), d.end());
        c.send(Writer().u8(kMsgChannelData).u32(0).string(d));
      }
    };
    burst({1000, 32768, 5, 20000});
    // All taken: the next packets find the reader waiting.
    for (int i = 0; i < 2000 && taken < sent.size(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(taken.load(), sent.size());
    burst({32768, 1, 32768});
    c.simple(kMsgChannelEof, 0);
    Error e = reading.get();
    EXPECT_FALSE(e) << e.text();
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes, or out of order";
  }
}

// A read that gave up (its time ran out) takes its buffer back: input that
// comes later waits for the next read, none of it is written where the old
// buffer was.
TEST(Connection, AReadThatGaveUpLeavesNoBufferBehind) {
  Client c;
  auto ch = c.openAccepted(4);
  {
    auto old = std::make_unique<Bytes>(4096);  // freed at once: a late write shows under ASan
    auto n = ch->read(*old, Context::background().withTimeout(30ms));
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().is(errDeadlineExceeded())) << n.error().text();
  }
  c.data(0, 3000, 'z');
  Bytes buf(8192);
  auto n = ch->read(buf, shortCtx());
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + ptrdiff_t(*n)), Bytes(3000, 'z'));
}

TEST(Connection, PeerFaultsEndTheConnection) {
  struct Case {
    const char* name;
    std::function<void(Client&)> act;
  };
  const Case cases[] = {
      {"data beyond window", [](Client& c) { c.data(0, 1001); }},
      {"data beyond max packet", [](Client& c) { c.data(0, 501); }},
      {"extended data beyond window",
       [](Client& c) {
         c.send(Writer().u8(kMsgChannelExtendedData).u32(0).u32(1).string(Bytes(1001, 'e')));
       }},
      {"unknown channel", [](Client& c) { c.data(5, 1); }},
      {"truncated request", [](Client& c) { c.simple(kMsgChannelRequest, 0); }},
      {"open confirmation from client",
       [](Client& c) { c.simple(kMsgChannelOpenConfirmation, 0); }},
  };
  for (const auto& k : cases) {
    ServerConfig cfg;
    cfg.channelWindow = 1000;
    cfg.channelMaxPacket = 500;
    Client c(cfg);
    auto ch = c.openAccepted(4);
    k.act(c);
    EXPECT_TRUE(c.wire->waitClosed()) << k.name;
    EXPECT_EQ(c.wire->disconnectReason, kDisconnectProtocolError) << k.name;
    EXPECT_TRUE(c.conn->wait()) << k.name;
    EXPECT_TRUE(c.conn->context().done()) << k.name;
    Bytes buf(10);
    EXPECT_FALSE(ch->read(buf, shortCtx()).has_value()) << k.name;
    EXPECT_FALSE(c.conn->nextChannel(shortCtx()).has_value()) << k.name;
  }
}

// Extended data from the client (of any type) has no reader here: its window
// goes back at once, and none of it shows up as channel input.
TEST(Connection, ClientExtendedDataIsGrantedBackNotRead) {
  ServerConfig cfg;
  cfg.channelWindow = 1000;
  cfg.channelMaxPacket = 500;
  Client c(cfg);
  auto ch = c.openAccepted(4);
  for (uint32_t code : {1u, 7u}) {
    c.send(Writer().u8(kMsgChannelExtendedData).u32(0).u32(code).string(Bytes(400, 'e')));
    Bytes m = c.next();
    Reader r(m);
    uint8_t t;
    uint32_t id, n;
    ASSERT_TRUE(r.u8(t) && r.u32(id) && r.u32(n) && r.finish());
    EXPECT_EQ(t, kMsgChannelWindowAdjust) << code;
    EXPECT_EQ(id, 4u);
    EXPECT_EQ(n, 400u);
  }
  // The whole window is still there for standard input.
  c.data(0, 500);
  c.data(0, 500);
  c.simple(kMsgChannelEof, 0);
  Bytes got, buf(2000);
  for (;;) {
    auto n = ch->read(buf, shortCtx());
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + ptrdiff_t(*n));
  }
  EXPECT_EQ(got, Bytes(1000, 'x'));
  EXPECT_FALSE(c.conn->closed());
}

// A window adjust past 2^32-1 is the peer's mistake; the window stays at the
// limit instead of wrapping round to a small one.
TEST(Connection, WindowAdjustPastTheLimitIsCapped) {
  Client c;
  // 16 + (2^32-1) wrapped in 32 bits would leave a window of 15 bytes.
  auto ch = c.openAccepted(3, /*window=*/16, /*maxPacket=*/32768);
  Writer adj;
  adj.u8(kMsgChannelWindowAdjust).u32(0).u32(0xffffffffu);
  c.send(adj);
  c.send(adj);
  auto done =
      std::async(std::launch::async, [&] { return ch->write(Bytes(100000, 'o'), shortCtx()); });
  size_t total = 0;
  while (total < 100000) {
    DataMsg d = parseData(c.next());
    ASSERT_EQ(d.type, kMsgChannelData);
    ASSERT_LE(d.size, 32768u);
    total += d.size;
  }
  EXPECT_EQ(total, 100000u);
  EXPECT_FALSE(done.get());
  EXPECT_FALSE(c.conn->closed());
}

TEST(Connection, UnknownMessageAnsweredUnimplemented) {
  Client c;
  c.send(Writer().u8(199));
  EXPECT_EQ(c.next()[0], 3);  // UNIMPLEMENTED
  EXPECT_FALSE(c.conn->closed());
}

TEST(Connection, GlobalRequestsFromPeer) {
  for (bool handler : {false, true}) {
    ServerConfig cfg;
    std::vector<std::string> seen;
    if (handler)
      cfg.onGlobalRequest = [&](const GlobalRequest& g) {
        seen.push_back(g.type);
        return g.type == "yes";
      };
    Client c(cfg);
    c.send(Writer()
               .u8(kMsgGlobalRequest)
               .string("tcpip-forward")
               .boolean(true)
               .string("0.0.0.0")
               .u32(22));
    c.send(Writer().u8(kMsgGlobalRequest).string("no-reply").boolean(false));
    c.send(Writer().u8(kMsgGlobalRequest).string("yes").boolean(true));
    EXPECT_EQ(c.next()[0], kMsgRequestFailure);
    EXPECT_EQ(c.next()[0], handler ? kMsgRequestSuccess : kMsgRequestFailure);
    EXPECT_TRUE(c.quiet());
    if (handler) {
      EXPECT_EQ(seen, (std::vector<std::string>{"tcpip-forward", "no-reply", "yes"}));
    }
  }
}

TEST(Connection, OwnGlobalRequestRepliesMatchedInOrder) {
  Client c;
  auto first = std::async(std::launch::async, [&] {
    return c.conn->sendGlobalRequest("keepalive@openssh.com", true, {}, shortCtx());
  });
  Bytes msg = c.next();
  Reader r(msg);
  uint8_t t;
  std::string type;
  bool want = false;
  ASSERT_TRUE(r.u8(t) && r.text(type) && r.boolean(want) && r.finish());
  EXPECT_EQ(t, kMsgGlobalRequest);
  EXPECT_EQ(type, "keepalive@openssh.com");
  EXPECT_TRUE(want);
  auto second = std::async(std::launch::async, [&] {
    return c.conn->sendGlobalRequest("keepalive@openssh.com", true, {}, shortCtx());
  });
  EXPECT_EQ(c.next()[0], kMsgGlobalRequest);
  c.send(Writer().u8(kMsgRequestFailure));
  c.send(Writer().u8(kMsgRequestSuccess));
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->ok);  // OpenSSH's usual answer; still proof of life
  EXPECT_TRUE(b->ok);
  // No reply: the wait ends with the context, the connection lives on.
  auto none = c.conn->sendGlobalRequest("keepalive@openssh.com", true, {}, shortCtx(50ms));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(errDeadlineExceeded()));
  EXPECT_FALSE(c.conn->closed());
}

// Requests sent from many threads at once get their own replies: the
// connection writes them in the order it matches replies in.
TEST(Connection, OwnGlobalRequestsFromManyThreadsGetTheirReplies) {
  Client c;
  constexpr int kN = 12;
  std::vector<std::future<Result<GlobalReply>>> sent;
  for (int i = 0; i < kN; ++i)
    sent.push_back(std::async(std::launch::async, [&c, i] {
      return c.conn->sendGlobalRequest(strf("r%d@example.com", i), true, {}, shortCtx());
    }));
  // Answered in wire order: success for even names, failure for odd ones.
  for (int i = 0; i < kN; ++i) {
    Bytes m = c.next();
    Reader r(m);
    uint8_t t;
    std::string name;
    ASSERT_TRUE(r.u8(t) && r.text(name));
    ASSERT_EQ(t, kMsgGlobalRequest);
    int n = std::atoi(name.c_str() + 1);
    c.send(Writer().u8(n % 2 == 0 ? kMsgRequestSuccess : kMsgRequestFailure));
  }
  for (int i = 0; i < kN; ++i) {
    auto r = sent[size_t(i)].get();
    ASSERT_TRUE(r.has_value()) << i;
    EXPECT_EQ(r->ok, i % 2 == 0) << i;
  }
}

// The connection's end, or the caller's cancel, wakes every kind of wait.
TEST(Connection, EndOrCancelWakesEveryWaiter) {
  for (bool hangUp : {true, false}) {
    SCOPED_TRACE(hangUp ? "hang up" : "cancel");
    Client c;
    auto ch = c.openAccepted(1, /*window=*/0);
    // Far past the test's bound: only the wake-up ends the waits in time.
    Context ctx = Context::background().withTimeout(60s);
    auto reading = std::async(std::launch::async, [&] {
      Bytes b(10);
      return ch->read(b, ctx);
    });
    auto writing = std::async(std::launch::async, [&] { return ch->write(toBytes("x"), ctx); });
    auto waitingReq = std::async(std::launch::async, [&] { return ch->nextRequest(ctx); });
    auto waitingOpen = std::async(std::launch::async, [&] { return c.conn->nextChannel(ctx); });
    auto keepalive = std::async(std::launch::async, [&] {
      return c.conn->sendGlobalRequest("keepalive@openssh.com", true, {}, ctx);
    });
    std::this_thread::sleep_for(50ms);
    auto t0 = SteadyClock::now();
    if (hangUp)
      c.wire->hangUp();
    else
      ctx.cancel();
    auto r = reading.get();
    ASSERT_FALSE(r.has_value());
    Error w = writing.get();
    EXPECT_TRUE(w);
    auto req = waitingReq.get();
    ASSERT_FALSE(req.has_value());
    auto open = waitingOpen.get();
    ASSERT_FALSE(open.has_value());
    auto ka = keepalive.get();
    ASSERT_FALSE(ka.has_value());
    EXPECT_LT(SteadyClock::now() - t0, 5s);
    if (hangUp) {
      EXPECT_TRUE(req.error().is(errChannelClosed()));
      EXPECT_TRUE(open.error().is(errConnectionClosed()));
      EXPECT_TRUE(c.conn->context().done());
    } else {
      for (const Error& e : {r.error(), w, req.error(), open.error(), ka.error()})
        EXPECT_TRUE(e.is(errCanceled())) << e.text();
      EXPECT_FALSE(c.conn->closed());
    }
  }
}

// A session stuck in a network write holds no lock that the reader or other
// sessions need.
TEST(Connection, StalledWriteBlocksNoOneElse) {
  Client c;
  auto a = c.openAccepted(1);
  auto b = c.openAccepted(2);
  c.wire->stall(true);
  auto stuck =
      std::async(std::launch::async, [&] { return a->write(toBytes("out"), shortCtx(5000ms)); });
  {
    std::unique_lock lk(c.wire->mu);
    ASSERT_TRUE(c.wire->cv.wait_for(lk, 2s, [&] { return c.wire->blockedWriters > 0; }));
  }
  c.request(1, "exec", false);
  c.request(0, "env", false);
  c.data(0, 10);
  auto rb = b->nextRequest(shortCtx());
  ASSERT_TRUE(rb.has_value());
  EXPECT_EQ(rb->type(), "exec");
  auto ra = a->nextRequest(shortCtx());
  ASSERT_TRUE(ra.has_value());
  Bytes buf(64);
  auto n = a->read(buf, shortCtx());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 10u);
  c.wire->stall(false);
  EXPECT_FALSE(stuck.get());
  EXPECT_EQ(parseData(c.next()).size, 3u);
}

TEST(Connection, CloseFromCallerDisconnects) {
  for (bool withReason : {false, true}) {
    Client c;
    if (withReason)
      c.conn->close(kDisconnectTooManyConnections, "too many connections");
    else
      c.conn->close("key no longer allowed");
    EXPECT_TRUE(c.wire->waitClosed());
    EXPECT_EQ(c.wire->disconnectReason,
              withReason ? kDisconnectTooManyConnections : kDisconnectByApplication);
    EXPECT_EQ(c.wire->disconnectText,
              withReason ? "too many connections" : "key no longer allowed");
    EXPECT_TRUE(c.conn->wait());
  }
}

// A peer that leaves much of our output unread is not read from until it
// takes some, so answers to what it keeps sending cannot pile up.
TEST(Connection, InputWaitsWhileThePeerLeavesMuchOutputUnread) {
  // The loop starts with the backlog already there: set while it waits for
  // input, the request would wake it first.
  Client c({}, false);
  c.wire->stall(true);
  c.wire->unread = 8u << 20;
  Writer w;
  w.u8(kMsgGlobalRequest).string("flood@example.com").boolean(true);
  c.send(w);
  c.conn->start();
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(c.wire->mu);
    EXPECT_EQ(c.wire->in.size(), 1u);  // not taken
  }
  c.wire->unread = 0;
  c.wire->stall(false);
  EXPECT_EQ(c.next()[0], kMsgRequestFailure);
  EXPECT_FALSE(c.conn->closed());
}

// The fake transport as the loop sees it, with our key exchange holding
// the output while hold is set; the wrappers below change one part each.
class ForwardingTransport : public Transport {
 public:
  ForwardingTransport(std::unique_ptr<FakeTransport> in, std::shared_ptr<std::atomic<bool>> hold)
      : in_(std::move(in)), hold_(std::move(hold)) {}
  Result<Bytes> readMessage(const Context& ctx) override { return in_->readMessage(ctx); }
  Result<bool> waitInput(sys::Waker& w, Duration timeout, bool writable) override {
    return in_->waitInput(w, timeout, writable);
  }
  Result<bool> waitOutput(sys::Waker& w, Duration timeout) override {
    return in_->waitOutput(w, timeout);
  }
  Error queueMessage(ByteView head, ByteView body) override {
    return in_->queueMessage(head, body);
  }
  Result<bool> flushOutput() override { return in_->flushOutput(); }
  size_t outputPending() const override { return in_->outputPending(); }
  bool holding() const override { return *hold_; }
  Error writeMessage(ByteView p, const Context& ctx) override { return in_->writeMessage(p, ctx); }
  Error sendUnimplemented(const Context& ctx) override { return in_->sendUnimplemented(ctx); }
  void disconnect(uint32_t reason, std::string_view text) override {
    in_->disconnect(reason, text);
  }
  void close() override { in_->close(); }
  const Bytes& sessionId() const override { return in_->sessionId(); }
  const std::string& clientVersion() const override { return in_->clientVersion(); }
  const Negotiated& negotiated() const override { return in_->negotiated(); }
  std::string remoteAddr() const override { return in_->remoteAddr(); }
  uint64_t kexCount() const override { return in_->kexCount(); }

 protected:
  std::unique_ptr<FakeTransport> in_;
  std::shared_ptr<std::atomic<bool>> hold_;
};

// What the layers above queue while hold is set is held (not pending
// output), as the real transport does between our KEXINIT and our NEWKEYS.
class HoldingTransport final : public ForwardingTransport {
 public:
  using ForwardingTransport::ForwardingTransport;
  Error queueMessage(ByteView head, ByteView body) override {
    if (!*hold_ && held_.empty()) return in_->queueMessage(head, body);
    Bytes& m = held_.emplace_back(head.begin(), head.end());
    m.insert(m.end(), body.begin(), body.end());
    return {};
  }
  Result<bool> flushOutput() override {
    if (!*hold_) {
      for (Bytes& m : held_)
        if (Error e = in_->queueMessage(m, {})) return fail(e);
      held_.clear();
    }
    return in_->flushOutput();
  }

 private:
  std::deque<Bytes> held_;
};

// Waits (real time, at most limit) until the loop stops taking the wire's
// input; returns how much of it is left.
size_t inputLeftOnceSettled(Wire& w, std::chrono::milliseconds limit = 5000ms) {
  auto until = SteadyClock::now() + limit;
  size_t last = SIZE_MAX;
  for (;;) {
    std::this_thread::sleep_for(100ms);
    size_t now;
    {
      std::lock_guard lk(w.mu);
      now = w.in.size();
    }
    if (now == 0 || now == last || SteadyClock::now() >= until) return now;
    last = now;
  }
}

// Answers the loop cannot hand on are bounded however the output is held
// back: by a peer leaving a moderate backlog unread (more than the loop
// hands the transport, less than what stops its input), or by our key
// exchange, which the peer may leave unfinished. A flood of want-reply
// requests must not be taken (and answered into the mailbox) without end.
TEST(Connection, AnswersHeldBackDoNotPileUpInTheMailbox) {
  constexpr size_t kFlood = 300000;  // ~7.8 MB of queued answers if all are taken
  for (bool byKex : {false, true}) {
    SCOPED_TRACE(byKex ? "our key exchange holds the output" : "a moderate backlog is unread");
    auto hold = std::make_shared<std::atomic<bool>>(false);
    Client c({}, false, [&](std::unique_ptr<FakeTransport> t) {
      return std::make_unique<HoldingTransport>(std::move(t), hold);
    });
    if (byKex) {
      *hold = true;
    } else {
      c.wire->stall(true);
      c.wire->unread = 1u << 20;
    }
    for (size_t i = 0; i < kFlood; ++i) {
      Writer w;
      w.u8(kMsgGlobalRequest).string("flood@example.com").boolean(true);
      c.send(w);
    }
    c.conn->start();
    EXPECT_GT(inputLeftOnceSettled(*c.wire), 0u)
        << "the loop took every request while none of its answers could go out";
    c.conn->close();
    (void)c.conn->wait();
  }
}

// Our key exchange left unfinished by the peer holds every message we send;
// a write waiting behind them must still end within the write timeout.
TEST(Connection, WriteHeldByAnUnfinishedKeyExchangeEndsWithinTheWriteTimeout) {
  auto clock = std::make_shared<sys::FakeClock>();
  auto hold = std::make_shared<std::atomic<bool>>(false);
  ServerConfig cfg;
  cfg.transport.clock = clock;
  cfg.writeTimeout = 1s;
  Client c(cfg, true, [&](std::unique_ptr<FakeTransport> t) {
    return std::make_unique<HoldingTransport>(std::move(t), hold);
  });
  auto ch = c.openAccepted(1, 1u << 30);
  *hold = true;
  Bytes big(4u << 20, 'o');
  auto w = std::async(std::launch::async, [&] { return ch->write(big, Context::background()); });
  std::this_thread::sleep_for(200ms);  // the write now waits for room in the mailbox
  for (int i = 0; i < 5; ++i) {
    clock->advance(1s);
    std::this_thread::sleep_for(20ms);
  }
  bool ended = w.wait_for(2s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the write outlasted the write timeout five times over";
  EXPECT_TRUE(c.conn->closed());
  if (!ended) {
    *hold = false;  // let it finish so the test can end
    c.conn->close();
  }
  (void)w.get();
}

// Our key exchange runs while a slow peer still reads the output queued
// before our KEXINIT: each flush takes a little of it (the peer reads on),
// and the messages held meanwhile wait for that, not for a peer that gave up.
class SlowReaderTransport final : public ForwardingTransport {
 public:
  SlowReaderTransport(std::unique_ptr<FakeTransport> in, std::shared_ptr<std::atomic<bool>> hold,
                      std::shared_ptr<std::atomic<size_t>> backlog)
      : ForwardingTransport(std::move(in), std::move(hold)), backlog_(std::move(backlog)) {}
  Result<bool> waitInput(sys::Waker& w, Duration timeout, bool writable) override {
    if (writable && *backlog_ > 0) {
      std::this_thread::sleep_for(2ms);  // the socket takes a little more now
      return false;
    }
    return in_->waitInput(w, timeout, writable);
  }
  Result<bool> flushOutput() override {
    size_t b = *backlog_;
    *backlog_ = b > 1000 ? b - 1000 : 0;
    return in_->flushOutput();
  }
  size_t outputPending() const override { return *backlog_ + in_->outputPending(); }

 private:
  std::shared_ptr<std::atomic<size_t>> backlog_;
};

TEST(Connection, KeyExchangeBehindOutputThePeerStillReadsIsNotCutOff) {
  auto clock = std::make_shared<sys::FakeClock>();
  auto hold = std::make_shared<std::atomic<bool>>(false);
  auto backlog = std::make_shared<std::atomic<size_t>>(0);
  ServerConfig cfg;
  cfg.transport.clock = clock;
  cfg.writeTimeout = 1s;
  Client c(cfg, true, [&](std::unique_ptr<FakeTransport> t) {
    return std::make_unique<SlowReaderTransport>(std::move(t), hold, backlog);
  });
  *backlog = 100u << 20;  // far more than the peer reads during the test
  *hold = true;
  (void)c.conn->sendGlobalRequest("nudge@example.com", false, {}, shortCtx());  // wakes the loop
  size_t start = *backlog;
  for (int i = 0; i < 15 && !c.conn->closed(); ++i) {
    clock->advance(200ms);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(backlog->load(), start) << "the peer read nothing: no progress was shown";
  EXPECT_FALSE(c.conn->closed()) << "ended three write timeouts into a key exchange whose "
                                    "KEXINIT the peer had not even reached yet";
  *hold = false;
  *backlog = 0;
  c.conn->close();
  (void)c.conn->wait();
}

TEST(Connection, ChannelTableIsBounded) {
  ServerConfig cfg;
  cfg.maxChannels = 2;
  Client c(cfg);
  auto a = c.openAccepted(1);
  a->close();  // half-closed: still holds its id
  EXPECT_EQ(c.next()[0], kMsgChannelClose);
  auto b = c.openAccepted(2);
  c.open(3);
  Bytes msg = c.next();
  Reader r(msg);
  uint8_t t;
  uint32_t peer, reason;
  ASSERT_TRUE(r.u8(t) && r.u32(peer) && r.u32(reason));
  EXPECT_EQ(t, kMsgChannelOpenFailure);
  EXPECT_EQ(reason, kOpenResourceShortage);
}

// What a peer can make a channel hold is bounded; beyond it the connection
// ends as a protocol error (the process and other connections go on).
TEST(Connection, RequestFloodsEndTheConnection) {
  struct Case {
    const char* name;
    std::function<void(Client&, Channel&, std::vector<ChannelRequest>&)> act;
    uint32_t window = 1 << 20;
  };
  const Case cases[] = {
      {"requests nobody takes",
       [](Client& c, Channel&, std::vector<ChannelRequest>&) {
         for (size_t i = 0; i <= detail::kMaxQueuedRequests; ++i) c.request(0, "env", false);
       }},
      {"request bytes nobody takes",
       [](Client& c, Channel&, std::vector<ChannelRequest>&) {
         Bytes big(200 * 1024, 'r');
         for (size_t i = 0; i <= detail::kMaxQueuedRequestBytes / big.size(); ++i)
           c.request(0, "env", false, big);
       }},
      {"want-reply requests never answered",
       [](Client& c, Channel& ch, std::vector<ChannelRequest>& held) {
         for (uint64_t i = 0; i <= detail::kMaxPendingReplies; ++i) {
           c.request(0, "pty-req", true);
           auto r = ch.nextRequest(shortCtx(200ms));
           if (!r) return;
           held.push_back(std::move(*r));
         }
       }},
      // Answers wait behind data the shut window holds; the peer could
      // otherwise pile them up without end, moving the window a byte now
      // and then so that the stall timer never fires.
      {"answers held behind a shut window",
       [](Client& c, Channel& ch, std::vector<ChannelRequest>&) {
         EXPECT_TRUE(ch.write(Bytes(1, 'd'), shortCtx(20ms)));
         ch.refuseRequests();
         for (uint64_t i = 0; i <= detail::kMaxPendingReplies; ++i) c.request(0, "env", true);
       },
       /*window=*/0},
  };
  for (const auto& k : cases) {
    Client c;
    auto ch = c.openAccepted(4, k.window);
    std::vector<ChannelRequest> held;
    k.act(c, *ch, held);
    EXPECT_TRUE(c.wire->waitClosed()) << k.name;
    EXPECT_EQ(c.wire->disconnectReason, kDisconnectProtocolError) << k.name;
    EXPECT_NE(c.wire->disconnectText.find("too many requests"), std::string::npos)
        << k.name << ": " << c.wire->disconnectText;
  }
}

// After our CLOSE nothing is queued for a reader that will not come, and
// nothing is answered: a peer that never sends its CLOSE and floods the
// channel costs nothing and gets nothing.
TEST(Connection, NothingHeldOrSentAfterOurClose) {
  ServerConfig cfg;
  cfg.channelWindow = 1 << 20;
  cfg.channelMaxPacket = 32768;
  Client c(cfg);
  auto ch = c.openAccepted(4);
  ch->close();
  EXPECT_EQ(c.next()[0], kMsgChannelClose);
  for (int i = 0; i < 1000; ++i) c.request(0, "env", i % 2 == 0, Bytes(100, 'e'));
  for (int i = 0; i < 30; ++i) c.data(0, 32768);
  EXPECT_TRUE(c.quiet(300ms));
  EXPECT_FALSE(c.conn->closed()) << c.wire->disconnectText;
  // The window still counts: more than granted is a fault even now.
  for (int i = 0; i < 3; ++i) c.data(0, 32768);
  EXPECT_TRUE(c.wire->waitClosed());
  EXPECT_NE(c.wire->disconnectText.find("beyond the window"), std::string::npos);
}

// A peer that takes none of our messages, or keeps its window shut, ends its
// connection after the write timeout, whatever the writer's own context.
TEST(Connection, PeerThatStopsReadingEndsTheConnection) {
  for (bool windowShut : {false, true}) {
    ServerConfig cfg;
    cfg.writeTimeout = 150ms;
    Client c(cfg);
    auto ch = c.openAccepted(4, /*window=*/windowShut ? 0 : 1 << 20);
    if (!windowShut) c.wire->stall(true);
    auto t0 = SteadyClock::now();
    Error e = ch->write(toBytes("answer"), Context::background());
    // A shut window keeps the write waiting; a peer that does not read lets
    // it return once queued, as a socket's send would.
    if (windowShut) {
      EXPECT_TRUE(e);
    }
    Error why = c.conn->wait();
    EXPECT_LT(SteadyClock::now() - t0, 2s);
    EXPECT_TRUE(ch->write(toBytes("more"), Context::background()));
    EXPECT_TRUE(why.is(errPeerStalled())) << why.text();
    EXPECT_NE(why.text().find(windowShut ? "window shut for 150ms" : "waited 150ms"),
              std::string::npos)
        << why.text();
    EXPECT_TRUE(c.conn->context().done());
  }
}

// The timers run on the connection's clock: a test clock moves them.
struct Timed {
  std::shared_ptr<sys::FakeClock> clock = std::make_shared<sys::FakeClock>();
  ServerConfig cfg;
  Timed() { cfg.transport.clock = clock; }
};

// What DISCONNECT told the peer and why the connection says it ended.
void expectEnded(Client& c, std::string_view text) {
  ASSERT_TRUE(c.wire->waitClosed());
  EXPECT_EQ(c.wire->disconnectReason, kDisconnectByApplication);
  EXPECT_EQ(c.wire->disconnectText, text);
  Error why = c.conn->wait();
  EXPECT_TRUE(why.is(errConnectionClosed())) << why.text();
  EXPECT_NE(why.text().find(text), std::string::npos) << why.text();
}

TEST(Connection, IdleTimeoutCountsFromLoginAndFromTheLastClose) {
  Timed t;
  t.cfg.idleTimeout = 10s;
  std::atomic<int> idleCalls{0};
  t.cfg.onIdle = [&] { ++idleCalls; };
  Client c(t.cfg);
  t.clock->advance(9s);
  auto a = c.openAccepted(1);
  auto b = c.openAccepted(2);
  // Open channels hold it off however long they last.
  t.clock->advance(60s);
  EXPECT_TRUE(c.quiet(50ms));
  a->close();
  EXPECT_EQ(c.next()[0], kMsgChannelClose);
  t.clock->advance(60s);
  EXPECT_TRUE(c.quiet(50ms));
  // The last one: decided by the peer's CLOSE (ours answers it).
  c.simple(kMsgChannelClose, 1);
  EXPECT_EQ(c.next()[0], kMsgChannelClose);
  t.clock->advance(9s);
  EXPECT_TRUE(c.quiet(50ms));
  EXPECT_FALSE(c.conn->closed());
  // An open waiting for its answer counts as open too.
  c.open(3);
  auto nc = c.conn->nextChannel(shortCtx());
  ASSERT_TRUE(nc.has_value());
  t.clock->advance(30s);
  EXPECT_TRUE(c.quiet(50ms));
  EXPECT_FALSE(nc->reject(kOpenAdministrativelyProhibited, "no"));
  EXPECT_EQ(c.next()[0], kMsgChannelOpenFailure);
  t.clock->advance(9s);
  EXPECT_TRUE(c.quiet(50ms));
  EXPECT_EQ(idleCalls, 0);
  t.clock->advance(1s);
  expectEnded(c, "idle timeout");
  EXPECT_EQ(idleCalls, 1);
}

TEST(Connection, KeepaliveEveryIntervalAndEndWithoutReply) {
  Timed t;
  t.cfg.keepaliveEvery = 30s;
  t.cfg.keepaliveWait = 15s;
  std::atomic<int> lost{0};
  t.cfg.onKeepaliveLost = [&] { ++lost; };
  Client c(t.cfg);
  auto expectKeepalive = [&] {
    Bytes m = c.next();
    Reader r(m);
    uint8_t type;
    std::string name;
    bool want = false;
    ASSERT_TRUE(r.u8(type) && r.text(name) && r.boolean(want) && r.finish());
    EXPECT_EQ(type, kMsgGlobalRequest);
    EXPECT_EQ(name, "keepalive@openssh.com");
    EXPECT_TRUE(want);
  };
  t.clock->advance(29s);
  EXPECT_TRUE(c.quiet(50ms));
  t.clock->advance(1s);
  expectKeepalive();
  // Either answer counts; the next one comes an interval after it.
  for (uint8_t answer : {kMsgRequestFailure, kMsgRequestSuccess}) {
    t.clock->advance(14s);
    c.send(Writer().u8(answer));
    EXPECT_TRUE(c.quiet(50ms));  // the reply is in before time moves on
    t.clock->advance(29s);
    EXPECT_TRUE(c.quiet(50ms));
    t.clock->advance(1s);
    expectKeepalive();
  }
  // Our own requests keep their replies in between.
  auto own = std::async(std::launch::async, [&] {
    return c.conn->sendGlobalRequest("x@example.com", true, {}, shortCtx());
  });
  EXPECT_EQ(c.next()[0], kMsgGlobalRequest);
  c.send(Writer().u8(kMsgRequestFailure));  // the keepalive's
  c.send(Writer().u8(kMsgRequestSuccess));  // ours
  auto r = own.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok);
  EXPECT_TRUE(c.quiet(50ms));
  t.clock->advance(30s);
  expectKeepalive();
  t.clock->advance(14s);
  EXPECT_TRUE(c.quiet(50ms));
  EXPECT_EQ(lost, 0);
  t.clock->advance(1s);
  expectEnded(c, "keepalive timeout");
  EXPECT_EQ(lost, 1);
}

// The open handler answers on the connection's thread, in order, or hands
// the open to another thread; nextChannel then sees none.
TEST(Connection, OpenHandlerAnswersOnTheConnectionsThread) {
  ServerConfig cfg;
  std::vector<std::string> seen;
  std::thread::id handlerThread;
  std::vector<std::shared_ptr<Channel>> accepted;
  std::promise<NewChannel> handedOver;
  cfg.onChannelOpen = [&](NewChannel nc) {
    handlerThread = std::this_thread::get_id();
    seen.push_back(nc.type());
    if (nc.type() == "session") {
      auto ch = nc.accept();
      EXPECT_TRUE(ch.has_value());
      if (ch) accepted.push_back(*ch);
    } else if (nc.type() == "later") {
      handedOver.set_value(std::move(nc));
    } else {
      EXPECT_FALSE(nc.reject(kOpenUnknownChannelType, "only session channels"));
    }
  };
  Client c(cfg, /*start=*/false);
  std::thread::id loopThread;
  auto serving = std::async(std::launch::async, [&] {
    loopThread = std::this_thread::get_id();
    return c.conn->serve();
  });
  c.open(5);
  c.open(6, 1000, 1000, "x11");
  c.open(7, 1000, 1000, "later");
  EXPECT_EQ(c.next()[0], kMsgChannelOpenConfirmation);
  Bytes f = c.next();
  EXPECT_EQ(f[0], kMsgChannelOpenFailure);
  auto later = handedOver.get_future().get();
  auto ch = later.accept();
  ASSERT_TRUE(ch.has_value());
  EXPECT_EQ(c.next()[0], kMsgChannelOpenConfirmation);
  EXPECT_EQ((*ch)->id(), 1u);
  EXPECT_FALSE(c.conn->nextChannel(shortCtx(50ms)).has_value());
  // The served connection works as a started one.
  c.request(0, "exec", false);
  ASSERT_EQ(accepted.size(), 1u);
  auto req = accepted[0]->nextRequest(shortCtx());
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->type(), "exec");
  c.wire->hangUp();
  Error why = serving.get();
  EXPECT_TRUE(why);
  EXPECT_EQ(why.text(), c.conn->wait().text());
  EXPECT_EQ(seen, (std::vector<std::string>{"session", "x11", "later"}));
  EXPECT_EQ(handlerThread, loopThread);
  // Once is all.
  EXPECT_TRUE(c.conn->serve());
}

// Our CLOSE follows every message of the channel posted before it, data
// held for a shut window included: the window opens, the data goes, then
// EOF and CLOSE, and nothing after.
TEST(Connection, CloseFollowsDataHeldForAShutWindow) {
  Client c;
  auto ch = c.openAccepted(5, /*window=*/4, /*maxPacket=*/32768);
  // The write gives up waiting for the window; its bytes stay queued.
  EXPECT_TRUE(ch->write(Bytes(10, 'd'), shortCtx(50ms)));
  EXPECT_EQ(parseData(c.next()).size, 4u);
  EXPECT_FALSE(ch->sendRequest("exit-status", Writer().u32(0).bytes(), shortCtx()));
  ch->close();
  EXPECT_TRUE(c.quiet());
  c.adjust(0, 3);
  EXPECT_EQ(parseData(c.next()).size, 3u);
  EXPECT_TRUE(c.quiet());
  c.adjust(0, 3);
  EXPECT_EQ(parseData(c.next()).size, 3u);
  EXPECT_EQ(c.next()[0], kMsgChannelRequest);
  EXPECT_EQ(c.next()[0], kMsgChannelClose);
  c.adjust(0, 3);
  EXPECT_TRUE(c.quiet());
  EXPECT_FALSE(c.conn->closed()) << c.wire->disconnectText;
}

// Replies go out in the order of the requests, whichever thread answers
// first, each with its own answer.
TEST(Connection, RepliesInRequestOrderWhenAnsweredFromManyThreads) {
  Client c;
  auto ch = c.openAccepted(1);
  constexpr int kN = 16;
  for (int i = 0; i < kN; ++i) c.request(0, "env", true);
  std::vector<ChannelRequest> reqs;
  for (int i = 0; i < kN; ++i) {
    auto r = ch->nextRequest(shortCtx());
    ASSERT_TRUE(r.has_value());
    reqs.push_back(std::move(*r));
  }
  std::vector<std::thread> answering;
  for (int i = kN - 1; i >= 0; --i)
    answering.emplace_back([&reqs, i] { EXPECT_FALSE(reqs[size_t(i)].reply(i % 3 == 0)); });
  for (auto& t : answering) t.join();
  for (int i = 0; i < kN; ++i)
    EXPECT_EQ(c.next()[0], i % 3 == 0 ? kMsgChannelSuccess : kMsgChannelFailure) << i;
  EXPECT_TRUE(c.quiet(50ms));
}

// The close callback runs on the connection's thread before the next
// message the peer sent is dispatched, whoever closed first.
TEST(Connection, CloseCallbackRunsBeforeTheNextOpenIsDispatched) {
  for (bool oursFirst : {true, false}) {
    SCOPED_TRACE(oursFirst ? "our close first" : "the peer's close first");
    ServerConfig cfg;
    std::atomic<bool> callbackRan{false};
    std::thread::id callbackThread, openThread;
    std::vector<bool> ranAtOpen;
    std::promise<std::shared_ptr<Channel>> first;
    cfg.onChannelOpen = [&](NewChannel nc) {
      openThread = std::this_thread::get_id();
      ranAtOpen.push_back(callbackRan);
      auto ch = nc.accept();
      ASSERT_TRUE(ch.has_value());
      if (ranAtOpen.size() == 1) first.set_value(*ch);
    };
    Client c(cfg);
    c.open(10);
    auto a = first.get_future().get();
    EXPECT_EQ(c.next()[0], kMsgChannelOpenConfirmation);
    a->onClose([&] {
      callbackThread = std::this_thread::get_id();
      callbackRan = true;
    });
    if (oursFirst) {
      a->close();
      EXPECT_EQ(c.next()[0], kMsgChannelClose);
      c.simple(kMsgChannelClose, 0);
    } else {
      c.simple(kMsgChannelClose, 0);
    }
    c.open(11);
    if (!oursFirst) {
      EXPECT_EQ(c.next()[0], kMsgChannelClose);
    }
    EXPECT_EQ(c.next()[0], kMsgChannelOpenConfirmation);
    EXPECT_EQ(ranAtOpen, (std::vector<bool>{false, true}));
    EXPECT_EQ(callbackThread, openThread);
    // Set after the close: runs at once.
    bool late = false;
    a->onClose([&] { late = true; });
    EXPECT_TRUE(late);
  }
}

// A close callback runs on the connection's thread and may end the
// connection there: what was sent before goes out first.
TEST(Connection, CloseCallbackMayCloseTheConnection) {
  Client c;
  auto ch = c.openAccepted(1);
  auto other = c.openAccepted(2);
  ch->onClose([&] {
    EXPECT_FALSE(other->write(Bytes(100, 'o'), shortCtx()));
    c.conn->close("bye");
  });
  ASSERT_FALSE(ch->write(Bytes(10, 'x'), shortCtx()));
  ch->close();
  ASSERT_TRUE(c.wire->waitClosed());
  EXPECT_EQ(c.wire->disconnectText, "bye");
  EXPECT_EQ(parseData(c.next()).size, 10u);
  EXPECT_TRUE(c.conn->wait());
}

// A session waiting for room (the peer's window, or the mailbox while the
// peer reads nothing) is released by a close of its channel or the end of
// the connection.
TEST(Connection, BlockedWriterReleasedByCloseOrEnd) {
  enum class End { Close, PeerClose, HangUp };
  for (bool windowShut : {true, false}) {
    for (End end : {End::Close, End::PeerClose, End::HangUp}) {
      SCOPED_TRACE(std::string(windowShut ? "window shut" : "mailbox full") +
                   (end == End::Close       ? ", close"
                    : end == End::PeerClose ? ", peer's close"
                                            : ", hang up"));
      Client c;
      auto ch = c.openAccepted(1, /*window=*/windowShut ? 0 : 1u << 30);
      if (!windowShut) c.wire->stall(true);
      Context ctx = Context::background().withTimeout(60s);
      auto writing =
          std::async(std::launch::async, [&] { return ch->write(Bytes(16 << 20, 'w'), ctx); });
      EXPECT_EQ(writing.wait_for(100ms), std::future_status::timeout);
      auto t0 = SteadyClock::now();
      if (end == End::HangUp)
        c.wire->hangUp();
      else if (end == End::PeerClose)
        c.simple(kMsgChannelClose, 0);
      else
        ch->close();
      Error e = writing.get();
      EXPECT_TRUE(e);
      EXPECT_LT(SteadyClock::now() - t0, 5s);
      if (end != End::HangUp) {
        EXPECT_TRUE(e.is(errChannelClosed())) << e.text();
      }
    }
  }
}

// Output over the loop's mark holds the mailbox back; once the peer takes it
// all, the mailbox goes on at once, with nothing more from the peer to wake
// the loop.
TEST(Connection, MailboxHeldAtTheOutputMarkGoesOnOnceThePeerReads) {
  Client c;
  auto ch = c.openAccepted(1, /*window=*/1u << 30);
  c.wire->stall(true);
  Context ctx = Context::background().withTimeout(10s);
  auto writing =
      std::async(std::launch::async, [&] { return ch->write(Bytes(4 << 20, 'm'), ctx); });
  EXPECT_EQ(writing.wait_for(50ms), std::future_status::timeout);
  c.wire->stall(false);
  Error e = writing.get();
  EXPECT_FALSE(e) << e.text();
  size_t got = 0;
  while (got < (4u << 20)) {
    auto m = c.wire->take();
    ASSERT_TRUE(m.has_value()) << got << " bytes arrived";
    got += parseData(*m).size;
  }
}

// An EOF asked for while a write of the same channel waits to be posted (the
// mailbox is full: the peer reads nothing) goes after that write's data, and
// an EOF whose own wait ran out was not sent: asked again, it goes.
TEST(Connection, EofWaitsForAWriteAlreadyUnderWay) {
  Client c;
  auto a = c.openAccepted(1, /*window=*/1u << 30);
  auto b = c.openAccepted(2, /*window=*/1u << 30);
  c.wire->stall(true);
  Context ctx = Context::background().withTimeout(60s);
  auto filling = std::async(std::launch::async, [&] { return b->write(Bytes(4 << 20, 'f'), ctx); });
  EXPECT_EQ(filling.wait_for(50ms), std::future_status::timeout);
  auto writing = std::async(std::launch::async, [&] { return a->write(Bytes(1000, 'a'), ctx); });
  EXPECT_EQ(writing.wait_for(50ms), std::future_status::timeout);
  Error early = a->closeWrite(Context::background().withTimeout(30ms));
  EXPECT_TRUE(early.is(errDeadlineExceeded())) << early.text();
  auto eof = std::async(std::launch::async, [&] { return a->closeWrite(ctx); });
  EXPECT_EQ(eof.wait_for(50ms), std::future_status::timeout);
  c.wire->stall(false);
  EXPECT_FALSE(filling.get());
  EXPECT_FALSE(writing.get());
  EXPECT_FALSE(eof.get());
  size_t dataBefore = 0;
  bool sawEof = false;
  while (!sawEof) {
    auto m = c.wire->take();
    ASSERT_TRUE(m.has_value()) << "no EOF after " << dataBefore << " bytes";
    Reader r(*m);
    uint8_t t;
    uint32_t id;
    ASSERT_TRUE(r.u8(t) && r.u32(id));
    if (id != 1) continue;
    if (t == kMsgChannelData) dataBefore += parseData(*m).size;
    sawEof = t == kMsgChannelEof;
  }
  EXPECT_EQ(dataBefore, 1000u);
}

// A window kept shut while we hold data ends the connection after the write
// timeout on the connection's clock; each move of the window starts it again.
TEST(Connection, WindowShutStallRunsOnTheConnectionsClock) {
  Timed t;
  t.cfg.writeTimeout = 10s;
  Client c(t.cfg);
  auto ch = c.openAccepted(2, /*window=*/0);
  EXPECT_TRUE(ch->write(Bytes(5, 's'), shortCtx(50ms)));
  t.clock->advance(9s);
  EXPECT_TRUE(c.quiet(50ms));
  c.adjust(0, 2);
  EXPECT_EQ(parseData(c.next()).size, 2u);
  t.clock->advance(9s);
  EXPECT_TRUE(c.quiet(50ms));
  EXPECT_FALSE(c.conn->closed());
  t.clock->advance(1s);
  Error why = c.conn->wait();
  EXPECT_TRUE(why.is(errPeerStalled())) << why.text();
  EXPECT_NE(why.text().find("channel 0: window shut for 10s"), std::string::npos) << why.text();
}

}  // namespace
}  // namespace orv::ssh
