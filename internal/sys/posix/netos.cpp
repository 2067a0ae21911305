#include "internal/sys/netos.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cstring>

#include "internal/sys/net.h"
#include "internal/sys/posix/unique_fd.h"

namespace orv::sys::netos {

namespace {

// The longest single wait. A close from another thread shuts the socket
// down, which ends the poll at once (a listening socket's too), and a cancel
// writes the wake descriptor: this only bounds how late a stop flag set
// without either is seen, so an idle listener does not wake several times a
// second.
constexpr int kSliceMs = 30'000;

int fd(Handle h) { return static_cast<int>(h); }

}  // namespace

void init() {}

int lastErr() { return errno; }
bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS; }
bool interrupted(int e) { return e == EINTR; }
std::string errText(int e) { return std::strerror(e); }
std::string resolverErrText(int e) { return gai_strerror(e); }
bool acceptTemporary(int e) {
  return e == ECONNABORTED || e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM ||
         e == EPROTO || e == EPERM;
}

Handle newSocket(const Resolved& r) {
  // Not handed to programs we start (the restart after an update).
  return ::socket(r.family, r.socktype | SOCK_CLOEXEC, r.protocol);
}

Handle accept(Handle l) { return ::accept4(fd(l), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }

void close(Handle h) { ::close(fd(h)); }
void shutdown(Handle h) { ::shutdown(fd(h), SHUT_RDWR); }
void setNonBlocking(Handle h) {
  int fl = fcntl(fd(h), F_GETFL, 0);
  fcntl(fd(h), F_SETFL, fl | O_NONBLOCK);
}

int bindListen(Handle h, const Resolved& r, bool dualStack) {
  int on = 1;
  setsockopt(fd(h), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (dualStack && r.family == AF_INET6) {
    int off = 0;
    setsockopt(fd(h), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  auto* sa = reinterpret_cast<const sockaddr*>(r.addr.data());
  if (::bind(fd(h), sa, static_cast<socklen_t>(r.addr.size())) != 0) return -1;
  return ::listen(fd(h), 128);
}

int connectStart(Handle h, const Resolved& r) {
  auto* sa = reinterpret_cast<const sockaddr*>(r.addr.data());
  return ::connect(fd(h), sa, static_cast<socklen_t>(r.addr.size()));
}

int connectResult(Handle h) {
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  if (getsockopt(fd(h), SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) return errno;
  return soerr;
}

namespace {
// The calling thread's wake-up descriptor, made once and kept: a wait
// registers it with the context and empties it afterwards, so waits (one per
// read that finds no data) cost no descriptor of their own.
int threadWakeFd() {
  thread_local UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return fd.get();
}
}  // namespace

Error waitReady(Handle h, Wait w, const Context& ctx, const std::atomic<bool>& stop) {
  // A cancel writes to an event descriptor polled beside the socket, so it
  // ends the wait at once.
  const int wake = threadWakeFd();
  Error out;
  std::atomic<bool> written{false};
  {
    // Dropped before the descriptor is emptied: no write comes after that.
    Context::Registration reg;
    if (wake >= 0)
      reg = ctx.onCancel([wake, &written] {
        uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
        written.store(true);
      });
    short events = w == Wait::Read ? POLLIN : POLLOUT;
    for (;;) {
      if (stop.load()) {
        out = errSocketClosed();
        break;
      }
      if (Error e = ctx.err()) {
        out = e;
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.remaining()).count();
      int ms = static_cast<int>(std::min<int64_t>(left, kSliceMs));
      pollfd p[2] = {{fd(h), events, 0}, {wake, POLLIN, 0}};
      int r = ::poll(p, wake >= 0 ? 2 : 1, ms);
      if (r > 0 && (p[0].revents != 0)) break;
      if (r < 0 && errno != EINTR) {
        out = Error::make("poll: " + errText(errno));
        break;
      }
    }
  }
  // Emptied only when a cancel wrote to it (most waits end without one).
  if (wake >= 0 && written.load()) {
    uint64_t v;
    (void)!::read(wake, &v, sizeof v);
  }
  return out;
}

Handle newWaker() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void setWaker(Handle w) {
  uint64_t one = 1;
  (void)!::write(fd(w), &one, sizeof one);
}

void clearWaker(Handle w) {
  uint64_t v;
  (void)!::read(fd(w), &v, sizeof v);
}

void closeWaker(Handle w) {
  if (w != kNoSocket) ::close(fd(w));
}

Result<unsigned> waitSocket(Handle h, bool read, bool write, Handle waker,
                            std::chrono::milliseconds timeout) {
  short events = short((read ? POLLIN : 0) | (write ? POLLOUT : 0));
  pollfd p[2] = {{fd(h), events, 0}, {fd(waker), POLLIN, 0}};
  int n = waker == kNoSocket ? 1 : 2;
  int ms = int(std::clamp<int64_t>(timeout.count(), 0, 1 << 30));
  int r = ::poll(p, nfds_t(n), ms);
  if (r < 0) {
    if (errno == EINTR) return 0u;
    return fail("poll: " + errText(errno));
  }
  unsigned out = 0;
  // Hang-up and errors read as readable: the read that follows tells what happened.
  if (p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) out |= kReadable;
  if (p[0].revents & POLLOUT) out |= kWritable;
  if (n == 2 && p[1].revents) out |= kWoken;
  return out;
}

int64_t recv(Handle h, uint8_t* buf, size_t n) { return ::recv(fd(h), buf, n, 0); }

int64_t send(Handle h, const uint8_t* data, size_t n) {
  return ::send(fd(h), data, n, MSG_NOSIGNAL);
}

Error setKeepAlive(Handle h, int periodSeconds) {
  int on = periodSeconds > 0 ? 1 : 0;
  if (setsockopt(fd(h), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
    return Error::make("keepalive: " + errText(errno));
  if (!on) return {};
  setsockopt(fd(h), IPPROTO_TCP, TCP_KEEPIDLE, &periodSeconds, sizeof periodSeconds);
  setsockopt(fd(h), IPPROTO_TCP, TCP_KEEPINTVL, &periodSeconds, sizeof periodSeconds);
  return {};
}

Error setNoDelay(Handle h, bool on) {
  int v = on ? 1 : 0;
  if (setsockopt(fd(h), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0)
    return Error::make("nodelay: " + errText(errno));
  return {};
}

Error setQuickAck(Handle h, bool on, bool& rearm) {
  int v = on ? 1 : 0;
  if (setsockopt(fd(h), IPPROTO_TCP, TCP_QUICKACK, &v, sizeof v) != 0)
    return Error::make("quickack: " + errText(errno));
  // Linux leaves quick-ACK mode by itself.
  rearm = on;
  return {};
}

void rearmQuickAck(Handle h) {
  int one = 1;
  setsockopt(fd(h), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Linux keeps a mark within what the socket can queue: it grows the receive
// buffer to twice the mark (unless the buffer's size was fixed, where the
// mark is cut to half of it), and a reader is woken anyway once the window
// it advertises is nearly shut.
void setRecvLowWater(Handle h, int n) { setsockopt(fd(h), SOL_SOCKET, SO_RCVLOWAT, &n, sizeof n); }

bool recvLowWaterHonoured() { return true; }

unsigned interfaceIndex(const std::string& name) {
  return static_cast<unsigned>(if_nametoindex(name.c_str()));
}

}  // namespace orv::sys::netos
