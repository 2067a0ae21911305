#include "internal/sys/net.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#else
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace orv::sys {

namespace {

constexpr int kSliceMs = 100;  // longest single wait, so that cancel and close are seen

#ifdef _WIN32
using sock_t = SOCKET;
using pollfd_t = WSAPOLLFD;
int lastErr() { return WSAGetLastError(); }
bool wouldBlock(int e) { return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS; }
bool interrupted(int e) { return e == WSAEINTR; }
int osPoll(pollfd_t* p, int n, int ms) { return WSAPoll(p, n, ms); }
void osClose(intptr_t h) { closesocket(static_cast<sock_t>(h)); }
void osShutdown(intptr_t h) { ::shutdown(static_cast<sock_t>(h), SD_BOTH); }
void setNonBlocking(intptr_t h) {
  u_long on = 1;
  ioctlsocket(static_cast<sock_t>(h), FIONBIO, &on);
}
std::string errText(int e) { return strf("socket error %d", e); }
// Sockets are not handed to programs we start (the restart after an update).
sock_t newSocket(int family, int type, int proto) {
  return WSASocketW(family, type, proto, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}
sock_t acceptSocket(sock_t l) {
  sock_t s = ::accept(l, nullptr, nullptr);
  if (s != INVALID_SOCKET)
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}
std::string gaiText(int e) { return strf("lookup error %d", e); }
void netInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}
#else
using sock_t = int;
using pollfd_t = struct pollfd;
int lastErr() { return errno; }
bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS; }
bool interrupted(int e) { return e == EINTR; }
int osPoll(pollfd_t* p, int n, int ms) { return ::poll(p, n, ms); }
void osClose(intptr_t h) { ::close(static_cast<int>(h)); }
void osShutdown(intptr_t h) { ::shutdown(static_cast<int>(h), SHUT_RDWR); }
void setNonBlocking(intptr_t h) {
  int fl = fcntl(static_cast<int>(h), F_GETFL, 0);
  fcntl(static_cast<int>(h), F_SETFL, fl | O_NONBLOCK);
}
std::string errText(int e) { return std::strerror(e); }
// Sockets are not handed to programs we start (the restart after an update).
sock_t newSocket(int family, int type, int proto) {
  return ::socket(family, type | SOCK_CLOEXEC, proto);
}
sock_t acceptSocket(sock_t l) { return ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC); }
std::string gaiText(int e) { return gai_strerror(e); }
void netInit() {}
#endif

// Waits until h is ready for events, the context ends or stop is set.
// Returns an empty error when ready.
Error waitReady(intptr_t h, short events, const Context& ctx, const std::atomic<bool>& stop) {
  for (;;) {
    if (stop.load()) return errSocketClosed();
    if (Error e = ctx.err()) return e;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.remaining()).count();
    int ms = static_cast<int>(std::min<int64_t>(left, kSliceMs));
    pollfd_t p{};
    p.fd = static_cast<sock_t>(h);
    p.events = events;
    int r = osPoll(&p, 1, ms);
    if (r > 0) return {};
    if (r < 0 && !interrupted(lastErr())) return Error::make("poll: " + errText(lastErr()));
  }
}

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

unsigned interfaceIndex(const std::string& name) {
  netInit();
  return static_cast<unsigned>(if_nametoindex(name.c_str()));
}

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

// ---- Socket

Socket::Socket(intptr_t handle) : h_(handle) {}
Socket::Socket(Socket&& o) noexcept : h_(o.h_), shut_(o.shut_.load()), quickAck_(o.quickAck_) {
  o.h_ = -1;
}
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    h_ = o.h_;
    shut_ = o.shut_.load();
    quickAck_ = o.quickAck_;
    o.h_ = -1;
  }
  return *this;
}
Socket::~Socket() { close(); }

void Socket::shutdown() {
  if (h_ < 0) return;
  if (!shut_.exchange(true)) osShutdown(h_);
}

void Socket::close() {
  if (h_ < 0) return;
  shut_ = true;
  osClose(h_);
  h_ = -1;
}

Result<size_t> Socket::read(std::span<uint8_t> buf, const Context& ctx) {
  if (h_ < 0) return fail(errSocketClosed());
  for (;;) {
    if (Error e = waitReady(h_, POLLIN, ctx, shut_)) return fail(e);
#ifdef _WIN32
    int n = ::recv(static_cast<sock_t>(h_), reinterpret_cast<char*>(buf.data()),
                   static_cast<int>(std::min<size_t>(buf.size(), 1 << 30)), 0);
#else
    ssize_t n = ::recv(static_cast<int>(h_), buf.data(), buf.size(), 0);
    if (n > 0 && quickAck_) {
      int one = 1;
      setsockopt(static_cast<int>(h_), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
#endif
    // After our own shutdown the stack reports end of stream; that is not the peer's EOF.
    if (n == 0 && shut_) return fail(errSocketClosed());
    if (n >= 0) return static_cast<size_t>(n);
    int e = lastErr();
    if (wouldBlock(e) || interrupted(e)) continue;
    if (shut_) return fail(errSocketClosed());
    return fail("read: " + errText(e));
  }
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
#ifdef _WIN32
    int n = ::send(static_cast<sock_t>(h_), reinterpret_cast<const char*>(data.data() + done),
                   static_cast<int>(std::min<size_t>(data.size() - done, 1 << 30)), 0);
#else
    ssize_t n = ::send(static_cast<int>(h_), data.data() + done, data.size() - done, MSG_NOSIGNAL);
#endif
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int e = lastErr();
    if (n < 0 && (wouldBlock(e) || interrupted(e))) {
      if (Error w = waitReady(h_, POLLOUT, ctx, shut_)) return w;
      continue;
    }
    if (shut_) return errSocketClosed();
    return Error::make("write: " + errText(e));
  }
  return {};
}

std::string Socket::remoteAddr() const {
  if (h_ < 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(static_cast<sock_t>(h_), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return formatAddr(reinterpret_cast<sockaddr*>(&ss));
}

std::string Socket::localAddr() const {
  if (h_ < 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(static_cast<sock_t>(h_), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return formatAddr(reinterpret_cast<sockaddr*>(&ss));
}

Error Socket::setKeepAlive(int periodSeconds) {
  int on = periodSeconds > 0 ? 1 : 0;
  if (setsockopt(static_cast<sock_t>(h_), SOL_SOCKET, SO_KEEPALIVE,
                 reinterpret_cast<const char*>(&on), sizeof on) != 0)
    return Error::make("keepalive: " + errText(lastErr()));
  if (!on) return {};
#ifdef _WIN32
  tcp_keepalive ka{1, static_cast<ULONG>(periodSeconds) * 1000,
                   static_cast<ULONG>(periodSeconds) * 1000};
  DWORD ret = 0;
  WSAIoctl(static_cast<sock_t>(h_), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &ret, nullptr,
           nullptr);
#else
  setsockopt(static_cast<int>(h_), IPPROTO_TCP, TCP_KEEPIDLE, &periodSeconds, sizeof periodSeconds);
  setsockopt(static_cast<int>(h_), IPPROTO_TCP, TCP_KEEPINTVL, &periodSeconds,
             sizeof periodSeconds);
#endif
  return {};
}

Error Socket::setNoDelay(bool on) {
  int v = on ? 1 : 0;
  if (setsockopt(static_cast<sock_t>(h_), IPPROTO_TCP, TCP_NODELAY,
                 reinterpret_cast<const char*>(&v), sizeof v) != 0)
    return Error::make("nodelay: " + errText(lastErr()));
  return {};
}

Error Socket::setQuickAck(bool on) {
  if (h_ < 0) return errSocketClosed();
#ifdef _WIN32
  // Windows keeps the setting for the socket's life: 1 ACKs every segment, 2 is the default.
  DWORD freq = on ? 1 : 2, ret = 0;
  if (WSAIoctl(static_cast<sock_t>(h_), SIO_TCP_SET_ACK_FREQUENCY, &freq, sizeof freq, nullptr, 0,
               &ret, nullptr, nullptr) != 0)
    return Error::make("ack frequency: " + errText(lastErr()));
#else
  int v = on ? 1 : 0;
  if (setsockopt(static_cast<int>(h_), IPPROTO_TCP, TCP_QUICKACK, &v, sizeof v) != 0)
    return Error::make("quickack: " + errText(lastErr()));
  quickAck_ = on;
#endif
  return {};
}

// ---- Listener

Listener::Listener(Listener&& o) noexcept : h_(o.h_), closed_(o.closed_.load()) { o.h_ = -1; }
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (h_ >= 0) osClose(h_);
    h_ = o.h_;
    closed_ = o.closed_.load();
    o.h_ = -1;
  }
  return *this;
}
Listener::~Listener() {
  if (h_ >= 0) osClose(h_);
}

Result<Listener> Listener::listen(const std::string& addr) {
  netInit();
  std::string host, port;
  if (!splitHostPort(addr, host, port))
    return fail("address " + addr + ": missing port in address");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0 && host.empty()) {
    // No IPv6 on this host: all IPv4 interfaces.
    hints.ai_family = AF_INET;
    gai = getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (gai != 0) return fail("lookup " + host + ": " + gaiText(gai));
  Error last = Error::make("no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    sock_t s = newSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
#ifdef _WIN32
    if (s == INVALID_SOCKET) {
#else
    if (s < 0) {
#endif
      last = Error::make("socket: " + errText(lastErr()));
      continue;
    }
    int on = 1;
#ifndef _WIN32
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#else
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
#endif
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int off = 0;
      setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
    }
    if (::bind(s, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) != 0 ||
        ::listen(s, 128) != 0) {
      last = Error::make("listen tcp " + addr + ": " + errText(lastErr()));
      osClose(static_cast<intptr_t>(s));
      continue;
    }
    setNonBlocking(static_cast<intptr_t>(s));
    freeaddrinfo(res);
    Listener l;
    l.h_ = static_cast<intptr_t>(s);
    return l;
  }
  freeaddrinfo(res);
  return fail(last);
}

Result<Socket> Listener::accept(const Context& ctx) {
  for (;;) {
    if (h_ < 0 || closed_) return fail(errSocketClosed());
    if (Error e = waitReady(h_, POLLIN, ctx, closed_)) return fail(e);
    sock_t s = acceptSocket(static_cast<sock_t>(h_));
#ifdef _WIN32
    if (s != INVALID_SOCKET) {
      u_long off = 0;
      ioctlsocket(s, FIONBIO, &off);
#else
    if (s >= 0) {
#endif
      setNonBlocking(static_cast<intptr_t>(s));
      return Socket(static_cast<intptr_t>(s));
    }
    int e = lastErr();
    if (wouldBlock(e) || interrupted(e)) continue;
    if (closed_) return fail(errSocketClosed());
#ifdef _WIN32
    bool temp = e == WSAECONNRESET || e == WSAENOBUFS || e == WSAEMFILE;
#else
    bool temp = e == ECONNABORTED || e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM ||
                e == EPROTO || e == EPERM;
#endif
    if (temp) return fail(tempMarker().wrapAs("accept: " + errText(e)));
    return fail("accept: " + errText(e));
  }
}

bool Listener::temporary(const Error& e) { return e.is(tempMarker()); }

void Listener::close() {
  if (closed_.exchange(true)) return;
  if (h_ >= 0) osShutdown(h_);
}

std::string Listener::addr() const {
  if (h_ < 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(static_cast<sock_t>(h_), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return formatAddr(reinterpret_cast<sockaddr*>(&ss));
}

// ---- dial

Result<Socket> dial(const std::string& addr, const Context& ctx) {
  netInit();
  std::string host, port;
  if (!splitHostPort(addr, host, port))
    return fail("dial tcp " + addr + ": missing port in address");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return fail("dial tcp " + addr + ": lookup " + host + ": " + gaiText(gai));
  Error last = Error::make("dial tcp " + addr + ": no address");
  std::atomic<bool> never{false};
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    sock_t s = newSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
#ifdef _WIN32
    if (s == INVALID_SOCKET) continue;
#else
    if (s < 0) continue;
#endif
    setNonBlocking(static_cast<intptr_t>(s));
    int r = ::connect(s, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen));
    if (r != 0 && wouldBlock(lastErr())) {
      Error w = waitReady(static_cast<intptr_t>(s), POLLOUT, ctx, never);
      if (w) {
        osClose(static_cast<intptr_t>(s));
        freeaddrinfo(res);
        return fail(w.wrap("dial tcp " + addr));
      }
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &sl);
      r = soerr == 0 ? 0 : -1;
      if (r != 0) {
        last = Error::make("dial tcp " + addr + ": " + errText(soerr));
        osClose(static_cast<intptr_t>(s));
        continue;
      }
    } else if (r != 0) {
      last = Error::make("dial tcp " + addr + ": " + errText(lastErr()));
      osClose(static_cast<intptr_t>(s));
      continue;
    }
    freeaddrinfo(res);
    return Socket(static_cast<intptr_t>(s));
  }
  freeaddrinfo(res);
  return fail(last);
}

}  // namespace orv::sys
