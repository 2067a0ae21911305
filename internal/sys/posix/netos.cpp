#include "internal/sys/netos.h"

#include <arpa/inet.h>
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

// The longest single wait: bounds how late a deadline or a stop flag set
// without a shutdown is seen.
constexpr int kSliceMs = 100;

int fd(Handle h) { return static_cast<int>(h); }

std::string formatAddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return strf("%s:%u", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // An IPv4 peer on a dual-stack socket reads as plain IPv4.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) == 0) {
      inet_ntop(AF_INET, b + 12, host, sizeof host);
      return strf("%s:%u", host, ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    std::string h = host;
    if (in6->sin6_scope_id != 0) h += "%" + std::to_string(in6->sin6_scope_id);
    return strf("[%s]:%u", h.c_str(), ntohs(in6->sin6_port));
  }
  return {};
}

}  // namespace

void init() {}

int lastErr() { return errno; }
bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS; }
bool interrupted(int e) { return e == EINTR; }
std::string errText(int e) { return std::strerror(e); }
bool acceptTemporary(int e) {
  return e == ECONNABORTED || e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM ||
         e == EPROTO || e == EPERM;
}

Result<std::vector<Resolved>> resolve(const std::string& host, const std::string& port,
                                      bool passive) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  if (passive) {
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    if (host.empty()) hints.ai_family = AF_INET6;
  }
  addrinfo* res = nullptr;
  const char* node = host.empty() && passive ? nullptr : host.c_str();
  int gai = getaddrinfo(node, port.c_str(), &hints, &res);
  if (gai != 0 && passive && host.empty()) {
    // No IPv6 on this host: all IPv4 interfaces.
    hints.ai_family = AF_INET;
    gai = getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (gai != 0) return fail(Error::make(gai_strerror(gai)));
  std::vector<Resolved> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    Resolved r{ai->ai_family, ai->ai_socktype, ai->ai_protocol, {}};
    auto* p = reinterpret_cast<const uint8_t*>(ai->ai_addr);
    r.addr.assign(p, p + ai->ai_addrlen);
    out.push_back(std::move(r));
  }
  freeaddrinfo(res);
  return out;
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

Error waitReady(Handle h, Wait w, const Context& ctx, const std::atomic<bool>& stop) {
  // A cancel writes to an event descriptor polled beside the socket, so it
  // ends the wait at once; one per wait, since waits are rare next to the
  // reads and writes that find data or room at once. The registration is
  // dropped before the descriptor closes.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Context::Registration reg;
  if (wake)
    reg = ctx.onCancel([fd = wake.get()] {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  short events = w == Wait::Read ? POLLIN : POLLOUT;
  for (;;) {
    if (stop.load()) return errSocketClosed();
    if (Error e = ctx.err()) return e;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.remaining()).count();
    int ms = static_cast<int>(std::min<int64_t>(left, kSliceMs));
    pollfd p[2] = {{fd(h), events, 0}, {wake.get(), POLLIN, 0}};
    int r = ::poll(p, wake ? 2 : 1, ms);
    if (r > 0 && (p[0].revents != 0)) return {};
    if (r < 0 && errno != EINTR) return Error::make("poll: " + errText(errno));
  }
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

std::string peerAddr(Handle h) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return formatAddr(reinterpret_cast<sockaddr*>(&ss));
}

std::string localAddr(Handle h) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return formatAddr(reinterpret_cast<sockaddr*>(&ss));
}

unsigned interfaceIndex(const std::string& name) {
  return static_cast<unsigned>(if_nametoindex(name.c_str()));
}

}  // namespace orv::sys::netos
