/*
 * Parses a remote address text and derives the ip, /64 and /48 texts from it.
 */
#include "internal/orvagent/admission/peer.h"

namespace orv::agent {

Peer peerOf(std::string_view remote) {
  auto ap = AddrPort::parse(remote);
  if (!ap) return Peer{std::string(remote), std::string(remote), {}, {}};
  IPAddr a = ap->addr.unmap();
  Peer p;
  p.addr = a;
  p.ip = a.withoutZone().toString();
  if (a.is4()) {
    p.net = p.ip;
  } else {
    p.net = IPPrefix::of(a, 64).toString();
    p.grp = IPPrefix::of(a, 48).toString();
  }
  return p;
}

}  // namespace orv::agent
