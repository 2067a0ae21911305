#include "internal/orvagent/admission/gate.h"

#include <algorithm>

namespace orv::agent {

namespace {

int countOf(const std::unordered_map<std::string, int>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

void lower(std::unordered_map<std::string, int>& m, const std::string& k) {
  auto it = m.find(k);
  if (it == m.end()) return;
  if (--it->second <= 0) m.erase(it);
}

}  // namespace

PreAuthGate::PreAuthGate(Duration evictAge)
    : evictAge_(evictAge > Duration::zero() ? evictAge : Duration(kEvictAge)) {}

SlotPtr PreAuthGate::acquire(const Peer& p, bool known, CloseFn close, AdmitTime now) {
  auto s = std::make_shared<PreAuthSlot>();
  s->p_ = p;
  s->known_ = known;
  s->since_ = now;
  s->close_ = std::move(close);

  std::lock_guard lk(mu_);
  if (known) {
    auto it = known_.find(p.ip);
    int mine = it == known_.end() ? 0 : int(it->second.size());
    if (mine >= kKnownPerAddr || knownTotal_ >= kKnownTotal) {
      if (mine == 0) return nullptr;
      SlotPtr oldest = it->second.front();
      if (now - oldest->since_ < evictAge_) return nullptr;
      releaseLocked(*oldest);
      if (oldest->close_) oldest->close_();
    }
    known_[p.ip].push_back(s);
    knownTotal_++;
    return s;
  }
  if (countOf(perNet_, p.net) >= kUnknownPerNet) return nullptr;
  if (!p.grp.empty() && countOf(perGrp_, p.grp) >= kUnknownPerGrp) return nullptr;
  if (total_ >= kUnknownTotal) return nullptr;
  perNet_[p.net]++;
  if (!p.grp.empty()) perGrp_[p.grp]++;
  total_++;
  return s;
}

SlotPtr PreAuthGate::acquireListed(const Peer& p, CloseFn close, AdmitTime now) {
  std::lock_guard lk(mu_);
  if (listedTotal_ >= kListedTotal || countOf(listedNet_, p.net) >= kListedPerNet) return nullptr;
  listedTotal_++;
  listedNet_[p.net]++;
  auto s = std::make_shared<PreAuthSlot>();
  s->p_ = p;
  s->listed_ = true;
  s->since_ = now;
  s->close_ = std::move(close);
  return s;
}

void PreAuthGate::release(const SlotPtr& s) {
  if (!s) return;
  std::lock_guard lk(mu_);
  releaseLocked(*s);
}

void PreAuthGate::releaseLocked(PreAuthSlot& s) {
  if (s.done_) return;
  s.done_ = true;
  if (s.listed_) {
    lower(listedNet_, s.p_.net);
    listedTotal_--;
  } else if (s.known_) {
    auto it = known_.find(s.p_.ip);
    if (it != known_.end()) {
      auto& v = it->second;
      auto pos = std::find_if(v.begin(), v.end(), [&](const SlotPtr& x) { return x.get() == &s; });
      if (pos != v.end()) {
        v.erase(pos);
        knownTotal_--;
      }
      if (v.empty()) known_.erase(it);
    }
  } else {
    lower(perNet_, s.p_.net);
    if (!s.p_.grp.empty()) lower(perGrp_, s.p_.grp);
    total_--;
  }
}

PreAuthGate::Counts PreAuthGate::counts() const {
  std::lock_guard lk(mu_);
  return Counts{total_,         knownTotal_,   listedTotal_,     perNet_.size(),
                perGrp_.size(), known_.size(), listedNet_.size()};
}

int PreAuthGate::pendingOf(const std::string& ip) const {
  std::lock_guard lk(mu_);
  auto it = known_.find(ip);
  return it == known_.end() ? 0 : int(it->second.size());
}

}  // namespace orv::agent
