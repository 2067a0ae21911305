// The status data a server keeps for the status file, its JSON form, and
// the bounded reader of a command's standard input.
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ssh/server.h"

namespace orv::agent {

inline constexpr size_t kCollectAnswerLimit = 4 * 1024 * 1024;
inline constexpr size_t kInfoAnswerLimit = 64 * 1024;

struct Status {
  std::string Version;
  int64_t PID = 0;  // omitted when 0
  int64_t Started = 0;
  int64_t LastRequest = 0;  // omitted when 0
  std::string Latest;       // omitted when empty
  int64_t LatestAt = 0;     // omitted when 0
};

Result<std::string> encodeJSON(const Status& s);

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

// The channel's standard input to its end; more than limit bytes is the
// error "input larger than N bytes".
Result<Bytes> readStdin(ssh::Channel& ch, size_t limit, const Context& ctx);

// One collect at a time: acquire waits until the slot is free or ctx ends.
class CollectSlot {
 public:
  bool acquire(const Context& ctx);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

}  // namespace orv::agent
