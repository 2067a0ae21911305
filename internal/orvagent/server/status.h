// What the agent tells the status file about itself: its version, start,
// last request and the newest version a node mentioned.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "internal/base/error.h"

namespace orv::agent {

struct Status {
  std::string Version;
  int64_t PID = 0;  // omitted when 0
  int64_t Started = 0;
  int64_t LastRequest = 0;  // omitted when 0
  std::string Latest;       // omitted when empty
  int64_t LatestAt = 0;     // omitted when 0
};

Result<std::string> encodeJSON(const Status& s);

// The server's live status; safe to use from any thread.
class StatusState {
 public:
  explicit StatusState(int64_t startedUnix) : started_(startedUnix) {}
  // Ignored unless version is a valid version text.
  void setLatest(const std::string& version, int64_t whenUnix);
  void noteRequest(int64_t nowUnix) { lastReq_.store(nowUnix); }
  Status snapshot(const std::string& version) const;

 private:
  const int64_t started_;
  std::atomic<int64_t> lastReq_{0};
  mutable std::mutex mu_;
  std::string latest_;
  int64_t at_ = 0;
};

}  // namespace orv::agent
