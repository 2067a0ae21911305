#include "internal/orvagent/admission/limiter.h"

#include <algorithm>

namespace orv::agent {

bool Limiter::knownLocked(const std::string& ip, AdmitTime now) const {
  auto it = good_.find(ip);
  return it != good_.end() && now - it->second < kGoodFor;
}

bool Limiter::blockedLocked(const std::string& key, AdmitTime now) const {
  auto it = m_.find(key);
  return it != m_.end() && now < it->second.st.until;
}

bool Limiter::known(const std::string& ip, AdmitTime now) {
  std::lock_guard lk(mu_);
  return knownLocked(ip, now);
}

bool Limiter::blocked(const std::string& key, AdmitTime now) {
  std::lock_guard lk(mu_);
  return blockedLocked(key, now);
}

bool Limiter::refused(const Peer& p, AdmitTime now) {
  std::lock_guard lk(mu_);
  if (knownLocked(p.ip, now)) return false;
  if (blockedLocked(p.ip, now)) return true;
  if (p.net != p.ip && blockedLocked(p.net, now)) return true;
  if (!p.grp.empty() && blockedLocked(grpKey(p.grp), now)) return true;
  return false;
}

void Limiter::failPeer(const Peer& p, AdmitTime now) {
  std::lock_guard lk(mu_);
  if (knownLocked(p.ip, now)) return;  // a good address is never charged
  failN(p.ip, now, kAddrFailThreshold);
  if (p.net != p.ip) failN(p.net, now, kNetFailThreshold);
  if (!p.grp.empty()) failN(grpKey(p.grp), now, kGrpFailThreshold);
}

void Limiter::index(const Map::value_type& e) {
  byFails_.emplace(e.second.st.fails, e.second.st.last, e.second.seq, &e.first);
  byLast_.emplace(e.second.st.last, e.second.seq, &e.first);
}

void Limiter::unindex(const Map::value_type& e) {
  byFails_.erase({e.second.st.fails, e.second.st.last, e.second.seq, &e.first});
  byLast_.erase({e.second.st.last, e.second.seq, &e.first});
}

void Limiter::erase(Map::iterator it) {
  unindex(*it);
  m_.erase(it);
}

void Limiter::failN(const std::string& key, AdmitTime now, int threshold) {
  auto it = m_.find(key);
  if (it == m_.end()) {
    if (m_.size() >= kFailTableMax) evict(now);
    it = m_.emplace(key, Entry{FailState{}, nextSeq_++}).first;
  } else {
    unindex(*it);
  }
  FailState& s = it->second.st;
  if (now - s.last > kFailQuiet) s.fails = 0;
  s.fails++;
  s.last = now;
  if (s.fails >= threshold) {
    int k = std::min(s.fails - threshold, kMaxBlockDoublings);
    auto block = std::min<Duration>(kFirstBlock * (1 << k), kLongestBlock);
    s.until = now + block;
  }
  index(*it);
}

void Limiter::evict(AdmitTime now) {
  // Entries quiet for over an hour whose block is over go first. A block
  // never outlasts its failure by more than the longest block, so these are
  // exactly the oldest entries by last failure.
  for (auto li = byLast_.begin(); li != byLast_.end() && now - std::get<0>(*li) > kFailQuiet;) {
    auto it = m_.find(*std::get<2>(*li));
    ++li;
    if (now < it->second.st.until) continue;
    erase(it);
  }
  if (m_.size() < kFailTableMax) return;
  // Else the unblocked entry with the fewest failures, the older last failure
  // between equals; when every entry is blocked, the block that ends first.
  auto fallback = m_.end();
  for (auto& [fails, last, seq, key] : byFails_) {
    auto it = m_.find(*key);
    if (!(now < it->second.st.until)) {
      erase(it);
      return;
    }
    if (fallback == m_.end() || it->second.st.until < fallback->second.st.until) fallback = it;
  }
  if (fallback != m_.end()) erase(fallback);
}

void Limiter::ok(const std::string& ip, AdmitTime now) {
  std::lock_guard lk(mu_);
  if (auto it = m_.find(ip); it != m_.end()) erase(it);
  if (!good_.contains(ip) && good_.size() >= kGoodTableMax) {
    auto oldest = good_.end();
    for (auto it = good_.begin(); it != good_.end();) {
      if (now - it->second >= kGoodFor) {
        it = good_.erase(it);
        continue;
      }
      if (oldest == good_.end() || it->second < oldest->second) oldest = it;
      ++it;
    }
    if (good_.size() >= kGoodTableMax && oldest != good_.end()) good_.erase(oldest);
  }
  good_[ip] = now;
}

size_t Limiter::failEntries() const {
  std::lock_guard lk(mu_);
  return m_.size();
}

size_t Limiter::goodEntries() const {
  std::lock_guard lk(mu_);
  return good_.size();
}

std::optional<FailState> Limiter::state(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return std::nullopt;
  return it->second.st;
}

}  // namespace orv::agent
