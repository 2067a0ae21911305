#include "internal/sys/net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace orv;
using namespace orv::sys;
using namespace std::chrono_literals;

namespace {

struct Pair {
  Listener ln;
  Socket client, server;
};

// A loopback listener on a free port and one connection through it.
Pair connected() {
  Pair p;
  auto ln = Listener::listen("127.0.0.1:0");
  EXPECT_TRUE(ln) << (ln ? "" : ln.error().text());
  if (!ln) return p;
  p.ln = std::move(*ln);
  Context ctx = Context::background().withTimeout(10s);
  auto c = dial(p.ln.addr(), ctx);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  auto s = p.ln.accept(ctx);
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  if (c) p.client = std::move(*c);
  if (s) p.server = std::move(*s);
  return p;
}

}  // namespace

TEST(Net, ListenDialReadWrite) {
  Pair p = connected();
  ASSERT_TRUE(p.client.valid() && p.server.valid());
  EXPECT_EQ(p.ln.addr().rfind("127.0.0.1:", 0), 0u) << p.ln.addr();
  EXPECT_NE(p.ln.addr(), "127.0.0.1:0");
  EXPECT_EQ(p.client.remoteAddr(), p.ln.addr());
  EXPECT_EQ(p.server.remoteAddr(), p.client.localAddr());
  EXPECT_FALSE(p.client.setNoDelay(true));
  EXPECT_FALSE(p.client.setKeepAlive(30));

  Context ctx = Context::background().withTimeout(10s);
  // More than one socket buffer, so that writeAll has to wait for the reader.
  Bytes big(4 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  std::jthread writer([&] { EXPECT_FALSE(p.client.writeAll(big, ctx)); });
  Bytes got(big.size());
  ASSERT_FALSE(p.server.readFull(got, ctx));
  writer.join();
  EXPECT_EQ(got, big);

  // The peer's end of stream: read gives 0, readFull "EOF".
  ASSERT_FALSE(p.server.writeAll(asBytes("xy"), ctx));
  p.server.close();
  uint8_t buf[4];
  ASSERT_FALSE(p.client.readFull(std::span<uint8_t>(buf, 2), ctx));
  auto n = p.client.read(buf, ctx);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 0u);
  Error e = p.client.readFull(buf, ctx);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "EOF");
}

TEST(Net, BlockedReadEndsByCancelDeadlineOrShutdown) {
  Pair p = connected();
  ASSERT_TRUE(p.client.valid() && p.server.valid());
  uint8_t buf[16];

  Context ctx = Context::background().withCancel();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto t0 = SteadyClock::now();
  auto r = p.server.read(buf, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCanceled())) << r.error().text();
  EXPECT_LT(SteadyClock::now() - t0, 5s);

  r = p.server.read(buf, Context::background().withTimeout(50ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errDeadlineExceeded())) << r.error().text();

  // The socket still works after a cancelled read.
  Context ok = Context::background().withTimeout(10s);
  ASSERT_FALSE(p.client.writeAll(asBytes("ping"), ok));
  ASSERT_FALSE(p.server.readFull(std::span<uint8_t>(buf, 4), ok));
  EXPECT_EQ(asText(ByteView(buf, 4)), "ping");

  std::jthread closer([&] {
    std::this_thread::sleep_for(50ms);
    p.server.shutdown();
  });
  r = p.server.read(buf, Context::background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errSocketClosed())) << r.error().text();
  closer.join();
  EXPECT_TRUE(p.server.writeAll(asBytes("x"), ok).is(errSocketClosed()));
}

// A reader and a writer wait on one socket at once: data still wakes the
// reader while the writer is held by a peer that does not read, and the
// writer leaves on its cancel.
TEST(Net, ReadAndWriteWaitOnOneSocketAtOnce) {
  Pair p = connected();
  ASSERT_TRUE(p.client.valid() && p.server.valid());
  // Far past the test's bound: only the wake-ups end the waits in time.
  Context ctx = Context::background().withTimeout(60s);
  Context wctx = ctx.withCancel();
  Bytes big(64 << 20);
  auto writer = std::async(std::launch::async, [&] { return p.server.writeAll(big, wctx); });
  uint8_t buf[4];
  auto reader = std::async(std::launch::async,
                           [&] { return p.server.readFull(std::span<uint8_t>(buf, 4), ctx); });
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(p.client.writeAll(asBytes("ping"), ctx));
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(reader.get());
  EXPECT_EQ(asText(ByteView(buf, 4)), "ping");
  EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout);
  wctx.cancel();
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  Error e = writer.get();
  EXPECT_TRUE(e.is(errCanceled())) << e.text();
}

// The loop's wait: readable, writable, its waker or the timeout, and reads
// and sends that never wait.
TEST(Net, WaitForReadWriteWakerOrTimeout) {
  Pair p = connected();
  Waker w;
  uint8_t buf[16];
  auto none = p.server.tryRead(buf);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto quiet = p.server.waitFor(true, false, &w, 20ms);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_FALSE(quiet->readable || quiet->writable || quiet->woken);
  auto out = p.server.waitFor(false, true, &w, 1s);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->writable);
  // A wake from another thread ends a long wait at once; several are one.
  auto t0 = SteadyClock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    w.wake();
    w.wake();
  });
  auto woken = p.server.waitFor(true, false, &w, 10s);
  waker.join();
  ASSERT_TRUE(woken.has_value());
  EXPECT_TRUE(woken->woken);
  EXPECT_LT(SteadyClock::now() - t0, 5s);
  EXPECT_TRUE(w.pending());
  w.clear();
  EXPECT_FALSE(w.pending());
  auto after = p.server.waitFor(true, false, &w, 20ms);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->woken);
  // Data, then the peer's end.
  ASSERT_FALSE(p.client.writeAll(toBytes("hey"), Context::background()));
  auto in = p.server.waitFor(true, false, &w, 5s);
  ASSERT_TRUE(in.has_value());
  EXPECT_TRUE(in->readable);
  auto got = p.server.tryRead(buf);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, 3u);
  auto sent = p.server.trySend(toBytes("back"));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, 4u);
  uint8_t back[4];
  ASSERT_FALSE(p.client.readFull(back, Context::background().withTimeout(5s)));
  p.client.close();
  auto end = p.server.waitFor(true, false, &w, 5s);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->readable);
  auto eof = p.server.tryRead(buf);
  ASSERT_TRUE(eof.has_value() && eof->has_value());
  EXPECT_EQ(**eof, 0u);
  // Shut here: readable, and reads tell it is closed.
  p.server.shutdown();
  auto shut = p.server.waitFor(true, false, &w, 5s);
  ASSERT_TRUE(shut.has_value());
  EXPECT_TRUE(shut->readable);
  auto closed = p.server.tryRead(buf);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().is(errSocketClosed()));
}

// A wake that comes after a wait ended but before clear() is not lost: the
// next wait ends for it (the loop looks at its mailbox after clear()).
TEST(Net, WakeBetweenWaitAndClearShowsInTheNextWait) {
  Pair p = connected();
  Waker w;
  auto quiet = p.server.waitFor(true, false, &w, 10ms);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_FALSE(quiet->woken);
  w.wake();
  w.clear();
  auto next = p.server.waitFor(true, false, &w, 5s);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->woken);
  w.clear();
  auto after = p.server.waitFor(true, false, &w, 10ms);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->woken);
}

// A low-water mark holds a wait for reading until that many bytes are
// queued; the peer's end still ends it. Windows has no such mark that a wait
// honours: there any byte ends it, and the OS layer says so.
TEST(Net, ReadLowWaterHoldsTheWaitUntilTheBytesAreThere) {
#ifdef _WIN32
  constexpr bool kHonoured = false;
#else
  constexpr bool kHonoured = true;
#endif
  EXPECT_EQ(Socket::readLowWaterHonoured(), kHonoured);
  Pair p = connected();
  Context ctx = Context::background().withTimeout(5s);
  uint8_t buf[256];
  p.server.setReadLowWater(100);
  ASSERT_FALSE(p.client.writeAll(Bytes(10, 'a'), ctx));
  auto part = p.server.waitFor(true, false, nullptr, 50ms);
  ASSERT_TRUE(part.has_value());
  if (kHonoured) {
    EXPECT_FALSE(part->readable);
    ASSERT_FALSE(p.client.writeAll(Bytes(90, 'b'), ctx));
    auto all = p.server.waitFor(true, false, nullptr, 5s);
    ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(all->readable);
  } else {
    EXPECT_TRUE(part->readable);
    ASSERT_FALSE(p.client.writeAll(Bytes(90, 'b'), ctx));
  }
  ASSERT_FALSE(p.server.readFull(std::span<uint8_t>(buf, 100), ctx));
  // Back to any byte.
  p.server.setReadLowWater(1);
  ASSERT_FALSE(p.client.writeAll(Bytes(1, 'c'), ctx));
  auto one = p.server.waitFor(true, false, nullptr, 5s);
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->readable);
  ASSERT_FALSE(p.server.readFull(std::span<uint8_t>(buf, 1), ctx));
  // Fewer bytes than the mark, then the peer's end: the wait ends, for a
  // mark of a few bytes as for one of a bulk stream's size.
  for (size_t mark : {size_t(100), size_t(256 * 1024)}) {
    SCOPED_TRACE(mark);
    Pair q = mark == 100 ? std::move(p) : connected();
    q.server.setReadLowWater(mark);
    ASSERT_FALSE(q.client.writeAll(Bytes(5, 'd'), ctx));
    q.client.close();
    auto end = q.server.waitFor(true, false, nullptr, 5s);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->readable);
    auto got = q.server.tryRead(buf);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, 5u);
  }
}

TEST(Net, ListenerCloseWakesAccept) {
  auto ln = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().text();
  std::jthread closer([&] {
    std::this_thread::sleep_for(50ms);
    ln->close();
  });
  auto t0 = SteadyClock::now();
  auto s = ln->accept(Context::background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(errSocketClosed())) << s.error().text();
  EXPECT_FALSE(Listener::temporary(s.error()));
  EXPECT_LT(SteadyClock::now() - t0, 5s);
  EXPECT_TRUE(ln->closed());
  closer.join();
  EXPECT_TRUE(ln->accept(Context::background()).error().is(errSocketClosed()));

  auto ln2 = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(ln2);
  auto r = ln2->accept(Context::background().withTimeout(50ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errDeadlineExceeded())) << r.error().text();
}

TEST(Net, DialAndListenErrors) {
  // A port nobody listens on: take a free one and close it again.
  std::string addr;
  {
    auto ln = Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(ln);
    addr = ln->addr();
  }
  Context ctx = Context::background().withTimeout(10s);
  auto c = dial(addr, ctx);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text().rfind("dial tcp " + addr + ": ", 0), 0u) << c.error().text();

  for (auto bad : {"127.0.0.1", "[::1", "::1:80"}) {
    auto d = dial(bad, ctx);
    ASSERT_FALSE(d) << bad;
    EXPECT_NE(d.error().text().find("missing port"), std::string::npos) << d.error().text();
    EXPECT_FALSE(Listener::listen(bad)) << bad;
  }

  // The same port twice.
  auto a = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(a);
  auto b = Listener::listen(a->addr());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text().rfind("listen tcp " + a->addr() + ": ", 0), 0u) << b.error().text();

  std::string host, port;
  EXPECT_TRUE(splitHostPort("[fe80::1%eth0]:6465", host, port));
  EXPECT_EQ(host, "fe80::1%eth0");
  EXPECT_EQ(port, "6465");
  EXPECT_TRUE(splitHostPort(":6465", host, port));
  EXPECT_EQ(host, "");
}

TEST(Net, AllInterfacesListener) {
  auto ln = Listener::listen(":0");
  ASSERT_TRUE(ln) << ln.error().text();
  std::string a = ln->addr();
  std::string port = a.substr(a.rfind(':') + 1);
  Context ctx = Context::background().withTimeout(10s);
  // Reachable over IPv4 loopback even when bound to the IPv6 any address.
  auto c = dial("127.0.0.1:" + port, ctx);
  ASSERT_TRUE(c) << c.error().text();
  auto s = ln->accept(ctx);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->remoteAddr(), c->localAddr());
}

TEST(Net, InterfaceIndexByName) { EXPECT_EQ(orv::sys::interfaceIndex("no-such-interface0"), 0u); }
