// The pre-login gate: bounds how many connections may sit in the SSH
// handshake at once, in three budgets so that strangers cannot use up the
// room the node needs:
//   unknown peers   8 in total, 3 per network (address or /64), 4 per /48
//   listed peers    8 in total, 4 per network (addresses a from= list names)
//   good peers     32 in total, 8 per address (logged in during the last day)
// A good peer that is at its limit pushes out its own oldest pending
// handshake once that one is kEvictAge old; the pushed-out connection is
// closed through the callback it was admitted with.
//
// Slots count only connections still in the handshake: release a slot as
// soon as the handshake has ended, successfully or not, and always before
// the connection is destroyed (the close callback may run until then).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/orvagent/admission/limiter.h"
#include "internal/orvagent/admission/peer.h"

namespace orv::agent {

inline constexpr int kUnknownTotal = 8;
inline constexpr int kUnknownPerNet = 3;
inline constexpr int kUnknownPerGrp = 4;
inline constexpr int kListedTotal = 8;
inline constexpr int kListedPerNet = 4;
inline constexpr int kKnownTotal = 32;
inline constexpr int kKnownPerAddr = 8;
inline constexpr auto kEvictAge = std::chrono::seconds(2);

// Closes a pending connection so that its handshake ends (for a socket:
// shutdown()). Runs under the gate's lock: it must be quick, must not wait
// and must not call into the gate.
using CloseFn = std::function<void()>;

class PreAuthGate;

class PreAuthSlot {
 public:
  const Peer& peer() const { return p_; }
  bool known() const { return known_; }
  bool listed() const { return listed_; }
  AdmitTime since() const { return since_; }

 private:
  friend class PreAuthGate;
  Peer p_;
  bool known_ = false;
  bool listed_ = false;
  AdmitTime since_{};
  CloseFn close_;
  bool done_ = false;  // guarded by the gate's mutex
};

// Absent (nullptr) means no slot.
using SlotPtr = std::shared_ptr<PreAuthSlot>;

class PreAuthGate {
 public:
  // evictAge 0 (or less) means kEvictAge.
  explicit PreAuthGate(Duration evictAge = Duration::zero());

  // A slot from the good peers' budget (known) or the unknown peers' budget.
  SlotPtr acquire(const Peer& p, bool known, CloseFn close, AdmitTime now);
  // A slot from the listed peers' budget.
  SlotPtr acquireListed(const Peer& p, CloseFn close, AdmitTime now);
  // Gives a slot back; nothing happens for nullptr or a slot already given
  // back (or pushed out).
  void release(const SlotPtr& s);

  // Inspection (tests, diagnostics).
  struct Counts {
    int total = 0, knownTotal = 0, listedTotal = 0;
    size_t perNetKeys = 0, perGrpKeys = 0, knownKeys = 0, listedNetKeys = 0;
    bool operator==(const Counts&) const = default;
  };
  Counts counts() const;
  int pendingOf(const std::string& ip) const;  // good peer's slots

 private:
  void releaseLocked(PreAuthSlot& s);

  mutable std::mutex mu_;
  Duration evictAge_;
  int total_ = 0;
  std::unordered_map<std::string, int> perNet_, perGrp_;
  int knownTotal_ = 0;
  std::unordered_map<std::string, std::vector<SlotPtr>> known_;  // oldest first
  int listedTotal_ = 0;
  std::unordered_map<std::string, int> listedNet_;
};

}  // namespace orv::agent
