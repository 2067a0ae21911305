// Connection admission before login: the failure limiter and the pre-login
// gate together, as the server's accept loop and connection task use them.
//
// The server owns one Admission. For each accepted TCP connection
// (push connections, which the agent dials itself, skip all of this and
// only use peerOf):
//
//   Peer peer = peerOf(sock.remoteAddr());
//   auto now = clock.steady();
//   if (adm.refused(peer, now)) { close; continue; }        // no log record
//   Admitted a = adm.admit(peer, [s = &sock] { s->shutdown(); }, now);
//   if (!a.slot) {
//     log.debug("orvik-agent: too many connections without login", {{"remote", ...}});
//     close; continue;
//   }
//   // connection task: deadline = now + a.handshakeTime
//   bool good = handshake();
//   adm.release(a.slot);                 // right after the handshake, always,
//                                        // and before the socket is destroyed
//   if (!good) adm.failPeer(peer, clock.steady());   // any handshake failure
//   else       adm.ok(peer.ip, clock.steady());
//
// If the connection cannot be started after admit (server closing), release
// the slot before closing it. Each operation locks one structure at a time
// (limiter, then key store through `listed`, then gate); none is held while
// another is taken.
#pragma once

#include <functional>

#include "internal/base/context.h"
#include "internal/orvagent/admission/gate.h"
#include "internal/orvagent/admission/limiter.h"
#include "internal/orvagent/admission/peer.h"
#include "internal/orvagent/shared/netaddr.h"

namespace orv::agent {

inline constexpr auto kDefaultHandshakeTimeout = std::chrono::seconds(10);
inline constexpr auto kUnknownHandshakeTime = std::chrono::seconds(3);

// Whether some key's from= list lets this address in (the key store's
// `listed`). The address is unmapped and keeps its zone.
using ListedFn = std::function<bool(const IPAddr&)>;

struct Admitted {
  SlotPtr slot;  // nullptr: no room, close the connection
  Duration handshakeTime{};
};

class Admission {
 public:
  // handshakeTimeout is the server's handshake time-out (0 or less: 10 s).
  // listed may be empty (no key names addresses).
  Admission(ListedFn listed, Duration handshakeTimeout);

  bool refused(const Peer& p, AdmitTime now) { return lim_.refused(p, now); }
  // A slot and the time the handshake may take: good and listed peers get
  // the full handshake time-out, unknown peers at most 3 s.
  Admitted admit(const Peer& p, CloseFn close, AdmitTime now);
  void release(const SlotPtr& s) { gate_.release(s); }
  void failPeer(const Peer& p, AdmitTime now) { lim_.failPeer(p, now); }
  void ok(const std::string& ip, AdmitTime now) { lim_.ok(ip, now); }

  Limiter& limiter() { return lim_; }
  PreAuthGate& gate() { return gate_; }

 private:
  ListedFn listed_;
  Duration timeout_;
  Limiter lim_;
  PreAuthGate gate_;
};

}  // namespace orv::agent
