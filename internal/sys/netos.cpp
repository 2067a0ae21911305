// The socket calls that read the same through the BSD socket interface of
// both platforms (Winsock keeps its names and layouts).
#include "internal/sys/netos.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

namespace orv::sys::netos {

namespace {

#ifdef _WIN32
using Native = SOCKET;
#else
using Native = int;
#endif

Native native(Handle h) { return static_cast<Native>(h); }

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
  if (gai != 0) return fail(Error::make(resolverErrText(gai)));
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

std::string peerAddr(Handle h) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(native(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return formatAddr(reinterpret_cast<sockaddr*>(&ss));
}

std::string localAddr(Handle h) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(native(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return formatAddr(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace orv::sys::netos
