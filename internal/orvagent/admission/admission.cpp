#include "internal/orvagent/admission/admission.h"

#include <algorithm>

namespace orv::agent {

Admission::Admission(ListedFn listed, Duration handshakeTimeout)
    : listed_(std::move(listed)),
      timeout_(handshakeTimeout > Duration::zero() ? handshakeTimeout
                                                   : Duration(kDefaultHandshakeTimeout)) {}

Admitted Admission::admit(const Peer& p, CloseFn close, AdmitTime now) {
  if (lim_.known(p.ip, now)) return {gate_.acquire(p, true, std::move(close), now), timeout_};
  if (p.addr.valid() && listed_ && listed_(p.addr)) {
    if (auto s = gate_.acquireListed(p, close, now)) return {std::move(s), timeout_};
  }
  Duration t = std::min<Duration>(kUnknownHandshakeTime, timeout_);
  return {gate_.acquire(p, false, std::move(close), now), t};
}

}  // namespace orv::agent
