#include "internal/sys/netos.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal/sys/net.h"
#include "internal/sys/win32/unique_handle.h"

namespace orv::sys::netos {

namespace {

SOCKET sock(Handle h) { return static_cast<SOCKET>(h); }
Handle handle(SOCKET s) { return s == INVALID_SOCKET ? kNoSocket : static_cast<Handle>(s); }

// Readiness waits sleep on the socket's network event and a wake event of
// their own (set by a cancel, a shutdown or a close, or by another waiter).
// Winsock keeps one event selection per socket, and a reader and a writer
// may wait on one socket at once, so a socket that has waited gets one
// selection of every event, kept until it is closed; whoever collects the
// events keeps them for all and wakes the others.
constexpr long kAllEvents = FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

struct SockEvents {
  std::mutex mu;
  WSAEVENT net = WSACreateEvent();
  long seen = 0;  // collected and not yet taken; FD_CLOSE stays
  bool closed = false;
  std::vector<HANDLE> waiters;  // their wake events
  ~SockEvents() {
    if (net != WSA_INVALID_EVENT) WSACloseEvent(net);
  }
};

std::mutex socksMu;
std::unordered_map<Handle, std::shared_ptr<SockEvents>>& socks() {
  static auto* m = new std::unordered_map<Handle, std::shared_ptr<SockEvents>>;
  return *m;
}

// The socket's events, made and selected on its first wait.
Result<std::shared_ptr<SockEvents>> sockEvents(Handle h) {
  std::lock_guard g(socksMu);
  auto& se = socks()[h];
  if (!se) {
    auto made = std::make_shared<SockEvents>();
    if (made->net == WSA_INVALID_EVENT || WSAEventSelect(sock(h), made->net, kAllEvents) != 0) {
      int e = WSAGetLastError();
      socks().erase(h);
      return fail("event select: " + errText(e));
    }
    se = std::move(made);
  }
  return se;
}

// A wait's place among the socket's waiters, for its duration (none for a
// null event).
class Waiting {
 public:
  Waiting(SockEvents& ev, HANDLE me) : ev_(ev), me_(me) {
    if (!me_) return;
    std::lock_guard g(ev_.mu);
    ev_.waiters.push_back(me_);
  }
  ~Waiting() {
    if (!me_) return;
    std::lock_guard g(ev_.mu);
    std::erase(ev_.waiters, me_);
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  SockEvents& ev_;
  HANDLE me_;
};

// Wakes every waiter of h; closing: they find the socket gone.
void wakeWaiters(Handle h, bool closing) {
  std::shared_ptr<SockEvents> se;
  {
    std::lock_guard g(socksMu);
    auto it = socks().find(h);
    if (it == socks().end()) return;
    se = it->second;
    if (closing) socks().erase(it);
  }
  std::lock_guard g(se->mu);
  if (closing) se->closed = true;
  for (HANDLE w : se->waiters) SetEvent(w);
}

// Milliseconds until the deadline, rounded up so that the wait does not end
// just before it; INFINITE without one.
DWORD waitMs(const Context& ctx) {
  if (!ctx.deadline()) return INFINITE;
  auto left = ctx.remaining();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                left + std::chrono::milliseconds(1) - std::chrono::nanoseconds(1))
                .count();
  return static_cast<DWORD>(std::min<int64_t>(ms, INFINITE - 1));
}

}  // namespace

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}

int lastErr() { return WSAGetLastError(); }
bool wouldBlock(int e) { return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS; }
bool interrupted(int e) { return e == WSAEINTR; }
std::string errText(int e) { return strf("socket error %d", e); }
std::string resolverErrText(int e) { return strf("lookup error %d", e); }
bool acceptTemporary(int e) { return e == WSAECONNRESET || e == WSAENOBUFS || e == WSAEMFILE; }

Handle newSocket(const Resolved& r) {
  // Not handed to programs we start (the restart after an update).
  return handle(WSASocketW(r.family, r.socktype, r.protocol, nullptr, 0,
                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

Handle accept(Handle l) {
  SOCKET s = ::accept(sock(l), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kNoSocket;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // It inherits the listener's event selection: its own comes with its first wait.
  WSAEventSelect(s, nullptr, 0);
  setNonBlocking(handle(s));
  return handle(s);
}

void close(Handle h) {
  // Before the handle is freed for reuse: no waiter touches it after this.
  wakeWaiters(h, true);
  closesocket(sock(h));
}
void shutdown(Handle h) {
  ::shutdown(sock(h), SD_BOTH);
  // Not every shutdown raises a network event (none does on a listener).
  wakeWaiters(h, false);
}
void setNonBlocking(Handle h) {
  u_long on = 1;
  ioctlsocket(sock(h), FIONBIO, &on);
}

int bindListen(Handle h, const Resolved& r, bool dualStack) {
  int on = 1;
  setsockopt(sock(h), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
             sizeof on);
  if (dualStack && r.family == AF_INET6) {
    int off = 0;
    setsockopt(sock(h), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
  }
  auto* sa = reinterpret_cast<const sockaddr*>(r.addr.data());
  if (::bind(sock(h), sa, static_cast<int>(r.addr.size())) != 0) return -1;
  return ::listen(sock(h), 128);
}

int connectStart(Handle h, const Resolved& r) {
  auto* sa = reinterpret_cast<const sockaddr*>(r.addr.data());
  return ::connect(sock(h), sa, static_cast<int>(r.addr.size()));
}

int connectResult(Handle h) {
  int soerr = 0;
  int sl = sizeof soerr;
  if (getsockopt(sock(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &sl) != 0)
    return WSAGetLastError();
  return soerr;
}

Error waitReady(Handle h, Wait w, const Context& ctx, const std::atomic<bool>& stop) {
  const long want = w == Wait::Read ? FD_READ | FD_ACCEPT | FD_CLOSE : FD_WRITE | FD_CONNECT;
  const short pollFor = w == Wait::Read ? POLLIN : POLLOUT;
  // The registration is dropped before the event closes.
  UniqueHandle wake(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!wake) return Error::make(strf("event: error %lu", GetLastError()));
  auto reg = ctx.onCancel([e = wake.get()] { SetEvent(e); });
  auto se = sockEvents(h);
  if (!se) return stop.load() ? errSocketClosed() : se.error();
  SockEvents& ev = **se;
  HANDLE me = wake.get();
  Waiting waiting(ev, me);

  for (;;) {
    {
      std::lock_guard g(ev.mu);
      // The stop flag is set before the shutdown or close that wakes us.
      if (stop.load() || ev.closed) return errSocketClosed();
      if (Error e = ctx.err()) return e;
      WSANETWORKEVENTS ne{};
      if (WSAEnumNetworkEvents(sock(h), ev.net, &ne) == 0 && ne.lNetworkEvents != 0) {
        ev.seen |= ne.lNetworkEvents;
        for (HANDLE o : ev.waiters)
          if (o != me) SetEvent(o);
      }
      if (ev.seen & want) {
        ev.seen &= ~(want & ~FD_CLOSE);
        return {};
      }
      // Events are recorded on changes; a state that is ready already (or an
      // error such as a reset, which raises no event a writer waits for)
      // shows here.
      WSAPOLLFD p{};
      p.fd = sock(h);
      p.events = pollFor;
      int r = WSAPoll(&p, 1, 0);
      if (r > 0) return {};
      if (r < 0) return Error::make("poll: " + errText(WSAGetLastError()));
    }
    HANDLE hs[2] = {ev.net, wake.get()};
    if (WaitForMultipleObjects(2, hs, FALSE, waitMs(ctx)) == WAIT_FAILED)
      return Error::make(strf("wait: error %lu", GetLastError()));
  }
}

Handle newWaker() {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return e ? reinterpret_cast<Handle>(e) : kNoSocket;
}
void setWaker(Handle w) { SetEvent(reinterpret_cast<HANDLE>(w)); }
void clearWaker(Handle w) { ResetEvent(reinterpret_cast<HANDLE>(w)); }
void closeWaker(Handle w) {
  if (w != kNoSocket) CloseHandle(reinterpret_cast<HANDLE>(w));
}

Result<unsigned> waitSocket(Handle h, bool read, bool write, Handle waker,
                            std::chrono::milliseconds timeout) {
  const long want =
      (read ? FD_READ | FD_ACCEPT | FD_CLOSE : 0) | (write ? FD_WRITE | FD_CONNECT : 0);
  auto se = sockEvents(h);
  if (!se) return read ? Result<unsigned>(kReadable) : fail(se.error());
  SockEvents& ev = **se;
  HANDLE wake = waker == kNoSocket ? nullptr : reinterpret_cast<HANDLE>(waker);
  // The waker is this loop's own event: it joins the socket's waiters so that
  // a shutdown or close from another thread ends the wait too.
  Waiting waiting(ev, wake);
  auto ready = [&]() -> Result<unsigned> {
    std::lock_guard g(ev.mu);
    if (ev.closed) return kReadable;
    WSANETWORKEVENTS ne{};
    if (WSAEnumNetworkEvents(sock(h), ev.net, &ne) == 0 && ne.lNetworkEvents != 0) {
      ev.seen |= ne.lNetworkEvents;
      for (HANDLE o : ev.waiters)
        if (o != wake) SetEvent(o);
    }
    unsigned out = 0;
    if (ev.seen & want & (FD_READ | FD_ACCEPT | FD_CLOSE)) out |= kReadable;
    if (ev.seen & want & (FD_WRITE | FD_CONNECT)) out |= kWritable;
    ev.seen &= ~(want & ~FD_CLOSE);
    // Events are recorded on changes: a state that is ready already shows here.
    WSAPOLLFD p{};
    p.fd = sock(h);
    p.events = short((read ? POLLIN : 0) | (write ? POLLOUT : 0));
    int r = WSAPoll(&p, 1, 0);
    if (r > 0) {
      if (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) out |= read ? kReadable : 0;
      if (p.revents & POLLOUT) out |= kWritable;
      if (!read && (p.revents & (POLLHUP | POLLERR))) out |= kWritable;
    }
    return out;
  };
  auto first = ready();
  if (!first || *first) return first;
  HANDLE hs[2] = {ev.net, wake};
  DWORD ms = DWORD(std::clamp<int64_t>(timeout.count(), 0, INFINITE - 1));
  DWORD r = WaitForMultipleObjects(wake ? 2 : 1, hs, FALSE, ms);
  if (r == WAIT_FAILED) return fail(strf("wait: error %lu", GetLastError()));
  unsigned out = 0;
  if (wake && r == WAIT_OBJECT_0 + 1) out |= kWoken;
  auto again = ready();
  if (!again) return again;
  return out | *again;
}

int64_t recv(Handle h, uint8_t* buf, size_t n) {
  return ::recv(sock(h), reinterpret_cast<char*>(buf),
                static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
}

int64_t send(Handle h, const uint8_t* data, size_t n) {
  return ::send(sock(h), reinterpret_cast<const char*>(data),
                static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
}

Error setKeepAlive(Handle h, int periodSeconds) {
  int on = periodSeconds > 0 ? 1 : 0;
  if (setsockopt(sock(h), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0)
    return Error::make("keepalive: " + errText(WSAGetLastError()));
  if (!on) return {};
  tcp_keepalive ka{1, static_cast<ULONG>(periodSeconds) * 1000,
                   static_cast<ULONG>(periodSeconds) * 1000};
  DWORD ret = 0;
  WSAIoctl(sock(h), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &ret, nullptr, nullptr);
  return {};
}

Error setNoDelay(Handle h, bool on) {
  int v = on ? 1 : 0;
  if (setsockopt(sock(h), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v), sizeof v) !=
      0)
    return Error::make("nodelay: " + errText(WSAGetLastError()));
  return {};
}

Error setQuickAck(Handle h, bool on, bool& rearm) {
  // Windows keeps the setting for the socket's life: 1 ACKs every segment, 2 is the default.
  DWORD freq = on ? 1 : 2, ret = 0;
  if (WSAIoctl(sock(h), SIO_TCP_SET_ACK_FREQUENCY, &freq, sizeof freq, nullptr, 0, &ret, nullptr,
               nullptr) != 0)
    return Error::make("ack frequency: " + errText(WSAGetLastError()));
  rearm = false;
  return {};
}

void rearmQuickAck(Handle) {}

// Winsock accepts SO_RCVLOWAT on no TCP socket that would honour it in a wait.
void setRecvLowWater(Handle, int) {}

bool recvLowWaterHonoured() { return false; }

unsigned interfaceIndex(const std::string& name) {
  init();
  return static_cast<unsigned>(if_nametoindex(name.c_str()));
}

}  // namespace orv::sys::netos
