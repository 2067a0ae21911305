// The failure limiter: remembers failed handshakes and logins per address,
// per /64 and per /48 and blocks them for a growing time. Addresses that
// logged in within the last day are exempt. Memory is bounded: at most
// kFailTableMax failure entries and kGoodTableMax good addresses, whatever
// the number of distinct sources.
//
// Time is always passed in (steady clock), so the caller's clock decides and
// tests drive it. Every call locks the limiter's own mutex for its duration
// and takes no other lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <string_view>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/orvagent/admission/peer.h"

namespace orv::agent {

using AdmitTime = SteadyClock::time_point;

inline constexpr auto kGoodFor = std::chrono::hours(24);
inline constexpr int kAddrFailThreshold = 5;
inline constexpr int kNetFailThreshold = 5;
inline constexpr int kGrpFailThreshold = 25;
inline constexpr auto kFirstBlock = std::chrono::seconds(60);
inline constexpr int kMaxBlockDoublings = 10;
inline constexpr auto kLongestBlock = std::chrono::minutes(30);
inline constexpr auto kFailQuiet = std::chrono::hours(1);
inline constexpr size_t kFailTableMax = 4096;
inline constexpr size_t kGoodTableMax = 1024;

struct FailState {
  int fails = 0;
  AdmitTime last{};
  AdmitTime until{};  // end of the block; not blocked once now reaches it
};

class Limiter {
 public:
  // The accept loop's first question: true means close the connection at
  // once (no greeting, no log record).
  bool refused(const Peer& p, AdmitTime now);
  // A handshake or login of an accepted connection failed (any kind:
  // protocol error, time-out, refused login, silent close).
  void failPeer(const Peer& p, AdmitTime now);
  // A login from ip succeeded: drop ip's own failure entry, mark it good.
  void ok(const std::string& ip, AdmitTime now);

  bool known(const std::string& ip, AdmitTime now);
  bool blocked(const std::string& key, AdmitTime now);

  // Inspection (tests, diagnostics).
  size_t failEntries() const;
  size_t goodEntries() const;
  std::optional<FailState> state(const std::string& key) const;

 private:
  bool knownLocked(const std::string& ip, AdmitTime now) const;
  bool blockedLocked(const std::string& key, AdmitTime now) const;
  void failN(const std::string& key, AdmitTime now, int threshold);
  void evict(AdmitTime now);

  struct Entry {
    FailState st;
    uint64_t seq = 0;  // creation order: the first seen wins a complete tie
  };
  using Map = std::unordered_map<std::string, Entry>;
  void index(const Map::value_type& e);
  void unindex(const Map::value_type& e);
  void erase(Map::iterator it);

  mutable std::mutex mu_;
  Map m_;
  uint64_t nextSeq_ = 0;
  // Orderings over m_ so that making room costs a few steps instead of a walk
  // over the full table on every new source during a flood. Keys point into
  // m_'s nodes, which do not move.
  std::set<std::tuple<int, AdmitTime, uint64_t, const std::string*>> byFails_;
  std::set<std::tuple<AdmitTime, uint64_t, const std::string*>> byLast_;
  std::unordered_map<std::string, AdmitTime> good_;
};

// The failure table key of a peer's /48.
inline std::string grpKey(std::string_view grp) { return "grp:" + std::string(grp); }

}  // namespace orv::agent
