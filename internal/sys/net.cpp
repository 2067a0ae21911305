#include "internal/sys/net.h"

#include <algorithm>

#include "internal/sys/netos.h"

namespace orv::sys {

namespace {

using netos::kNoSocket;
using netos::Wait;

// Cause of accept errors that may pass.
const Error& tempMarker() {
  static const Error e = Error::make("temporary");
  return e;
}

}  // namespace

const Error& errSocketClosed() {
  static const Error e = Error::make("use of closed network connection");
  return e;
}

unsigned interfaceIndex(const std::string& name) { return netos::interfaceIndex(name); }

bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return false;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
    return !port.empty();
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.find(':') != std::string::npos) return false;  // IPv6 needs brackets
  port = addr.substr(colon + 1);
  return !port.empty();
}

// Quick ACKs serve request and answer (a login, a collect); during bulk input
// they would cost a system call per read and an ACK per segment, so only a
// small read renews them.
constexpr int64_t kQuickAckBelow = 4096;

// ---- Waker

Waker::Waker() : h_(netos::newWaker()) {}
Waker::~Waker() { netos::closeWaker(h_); }

void Waker::wake() {
  set_.store(true);
  if (h_ != kNoSocket) netos::setWaker(h_);
}

void Waker::clear() {
  // The flag first: a wake after this line is seen by the next wait. Most
  // waits end without a wake: only one that saw the event empties it.
  set_.store(false);
  if (seen_ && h_ != kNoSocket) netos::clearWaker(h_);
  seen_ = false;
}

// ---- Socket

Socket::Socket(intptr_t handle) : h_(handle) {}
Socket::Socket(Socket&& o) noexcept
    : h_(o.h_), shut_(o.shut_.load()), quickAck_(o.quickAck_), lowWater_(o.lowWater_) {
  o.h_ = -1;
}
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    h_ = o.h_;
    shut_ = o.shut_.load();
    quickAck_ = o.quickAck_;
    lowWater_ = o.lowWater_;
    o.h_ = -1;
  }
  return *this;
}
Socket::~Socket() { close(); }

void Socket::shutdown() {
  if (h_ < 0) return;
  if (!shut_.exchange(true)) netos::shutdown(h_);
}

void Socket::close() {
  if (h_ < 0) return;
  shut_ = true;
  netos::close(h_);
  h_ = -1;
}

Result<size_t> Socket::read(std::span<uint8_t> buf, const Context& ctx) {
  if (h_ < 0) return fail(errSocketClosed());
  for (;;) {
    if (shut_) return fail(errSocketClosed());
    if (Error e = ctx.err()) return fail(e);
    int64_t n = netos::recv(h_, buf.data(), buf.size());
    if (n > 0 && n < kQuickAckBelow && quickAck_) netos::rearmQuickAck(h_);
    // After our own shutdown the stack reports end of stream; that is not the peer's EOF.
    if (n == 0 && shut_) return fail(errSocketClosed());
    if (n >= 0) return static_cast<size_t>(n);
    int e = netos::lastErr();
    if (netos::interrupted(e)) continue;
    if (netos::wouldBlock(e)) {
      if (Error w = netos::waitReady(h_, Wait::Read, ctx, shut_)) return fail(w);
      continue;
    }
    if (shut_) return fail(errSocketClosed());
    return fail("read: " + netos::errText(e));
  }
}

Result<std::optional<size_t>> Socket::tryRead(std::span<uint8_t> buf) {
  if (h_ < 0 || shut_) return fail(errSocketClosed());
  for (;;) {
    int64_t n = netos::recv(h_, buf.data(), buf.size());
    if (n > 0 && n < kQuickAckBelow && quickAck_) netos::rearmQuickAck(h_);
    if (n == 0 && shut_) return fail(errSocketClosed());
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    int e = netos::lastErr();
    if (netos::interrupted(e)) continue;
    if (netos::wouldBlock(e)) return std::optional<size_t>();
    if (shut_) return fail(errSocketClosed());
    return fail("read: " + netos::errText(e));
  }
}

Result<size_t> Socket::trySend(ByteView data) {
  if (h_ < 0 || shut_) return fail(errSocketClosed());
  for (;;) {
    int64_t n = netos::send(h_, data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    int e = netos::lastErr();
    if (netos::interrupted(e)) continue;
    if (netos::wouldBlock(e)) return size_t(0);
    if (shut_) return fail(errSocketClosed());
    return fail("write: " + netos::errText(e));
  }
}

Result<Ready> Socket::waitFor(bool read, bool write, Waker* w, Duration timeout) {
  if (h_ < 0 || shut_) return Ready{.readable = true};
  timeout = std::min<Duration>(timeout, std::chrono::hours(1));
  // Rounded up, so that a wait does not end just before its time.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      timeout + std::chrono::milliseconds(1) - std::chrono::nanoseconds(1));
  auto r = netos::waitSocket(h_, read, write, w ? w->handle() : kNoSocket, ms);
  if (!r) return fail(r.error());
  if (w && (*r & netos::kWoken)) w->seen_ = true;
  return Ready{.readable = (*r & netos::kReadable) != 0,
               .writable = (*r & netos::kWritable) != 0,
               .woken = (*r & netos::kWoken) != 0};
}

Error Socket::readFull(std::span<uint8_t> buf, const Context& ctx) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = read(buf.subspan(got), ctx);
    if (!n) return n.error();
    if (*n == 0) return Error::make("EOF");
    got += *n;
  }
  return {};
}

Error Socket::writeAll(ByteView data, const Context& ctx) {
  if (h_ < 0) return errSocketClosed();
  size_t done = 0;
  while (done < data.size()) {
    int64_t n = netos::send(h_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int e = netos::lastErr();
    if (n < 0 && (netos::wouldBlock(e) || netos::interrupted(e))) {
      if (Error w = netos::waitReady(h_, Wait::Write, ctx, shut_)) return w;
      continue;
    }
    if (shut_) return errSocketClosed();
    return Error::make("write: " + netos::errText(e));
  }
  return {};
}

std::string Socket::remoteAddr() const { return h_ < 0 ? std::string() : netos::peerAddr(h_); }

std::string Socket::localAddr() const { return h_ < 0 ? std::string() : netos::localAddr(h_); }

Error Socket::setKeepAlive(int periodSeconds) { return netos::setKeepAlive(h_, periodSeconds); }

Error Socket::setNoDelay(bool on) { return netos::setNoDelay(h_, on); }

Error Socket::setQuickAck(bool on) {
  if (h_ < 0) return errSocketClosed();
  return netos::setQuickAck(h_, on, quickAck_);
}

void Socket::setReadLowWater(size_t n) {
  n = std::clamp<size_t>(n, 1, 1 << 20);
  if (h_ < 0 || n == lowWater_) return;
  netos::setRecvLowWater(h_, int(n));
  lowWater_ = n;
}

bool Socket::readLowWaterHonoured() { return netos::recvLowWaterHonoured(); }

// ---- Listener

Listener::Listener(Listener&& o) noexcept : h_(o.h_), closed_(o.closed_.load()) { o.h_ = -1; }
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (h_ >= 0) netos::close(h_);
    h_ = o.h_;
    closed_ = o.closed_.load();
    o.h_ = -1;
  }
  return *this;
}
Listener::~Listener() {
  if (h_ >= 0) netos::close(h_);
}

Result<Listener> Listener::listen(const std::string& addr) {
  netos::init();
  std::string host, port;
  if (!splitHostPort(addr, host, port))
    return fail("address " + addr + ": missing port in address");
  auto res = netos::resolve(host, port, true);
  if (!res) return fail(res.error().wrap("lookup " + host));
  Error last = Error::make("no address");
  for (const auto& r : *res) {
    netos::Handle s = netos::newSocket(r);
    if (s == kNoSocket) {
      last = Error::make("socket: " + netos::errText(netos::lastErr()));
      continue;
    }
    if (netos::bindListen(s, r, host.empty()) != 0) {
      last = Error::make("listen tcp " + addr + ": " + netos::errText(netos::lastErr()));
      netos::close(s);
      continue;
    }
    netos::setNonBlocking(s);
    Listener l;
    l.h_ = s;
    return l;
  }
  return fail(last);
}

Result<Socket> Listener::accept(const Context& ctx) {
  for (;;) {
    if (h_ < 0 || closed_) return fail(errSocketClosed());
    if (Error e = netos::waitReady(h_, Wait::Read, ctx, closed_)) return fail(e);
    netos::Handle s = netos::accept(h_);
    if (s != kNoSocket) return Socket(s);
    int e = netos::lastErr();
    if (netos::wouldBlock(e) || netos::interrupted(e)) continue;
    if (closed_) return fail(errSocketClosed());
    if (netos::acceptTemporary(e)) return fail(tempMarker().wrapAs("accept: " + netos::errText(e)));
    return fail("accept: " + netos::errText(e));
  }
}

bool Listener::temporary(const Error& e) { return e.is(tempMarker()); }

void Listener::close() {
  if (closed_.exchange(true)) return;
  if (h_ >= 0) netos::shutdown(h_);
}

std::string Listener::addr() const { return h_ < 0 ? std::string() : netos::localAddr(h_); }

// ---- dial

Result<Socket> dial(const std::string& addr, const Context& ctx) {
  netos::init();
  std::string host, port;
  if (!splitHostPort(addr, host, port))
    return fail("dial tcp " + addr + ": missing port in address");
  auto res = netos::resolve(host, port, false);
  if (!res) return fail(res.error().wrap("dial tcp " + addr + ": lookup " + host));
  Error last = Error::make("dial tcp " + addr + ": no address");
  std::atomic<bool> never{false};
  for (const auto& r : *res) {
    netos::Handle s = netos::newSocket(r);
    if (s == kNoSocket) continue;
    netos::setNonBlocking(s);
    int rc = netos::connectStart(s, r);
    if (rc != 0 && netos::wouldBlock(netos::lastErr())) {
      if (Error w = netos::waitReady(s, Wait::Write, ctx, never)) {
        netos::close(s);
        return fail(w.wrap("dial tcp " + addr));
      }
      if (int soerr = netos::connectResult(s)) {
        last = Error::make("dial tcp " + addr + ": " + netos::errText(soerr));
        netos::close(s);
        continue;
      }
    } else if (rc != 0) {
      last = Error::make("dial tcp " + addr + ": " + netos::errText(netos::lastErr()));
      netos::close(s);
      continue;
    }
    return Socket(s);
  }
  return fail(last);
}

}  // namespace orv::sys
