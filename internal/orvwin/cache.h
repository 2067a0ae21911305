// The collector's long-lived state, shared by every collection of the
// process: the drive queries still running and the disk busy-time counters.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/sys/clock.h"

namespace orv::win {

// A drive query's result of the reader's own type. (Not std::any: its
// type_info comparison does not link on the static mingw build.)
class DriveResult {
 public:
  DriveResult() = default;
  template <class T>
  static DriveResult of(T v) {
    DriveResult r;
    r.p_ = std::make_shared<const T>(std::move(v));
    r.tag_ = tag<T>();
    return r;
  }
  // The result when it is a T, else null.
  template <class T>
  const T* get() const {
    return tag_ == tag<T>() ? static_cast<const T*>(p_.get()) : nullptr;
  }

 private:
  template <class T>
  static const void* tag() {
    static const char t = 0;
    return &t;
  }
  std::shared_ptr<const void> p_;
  const void* tag_ = nullptr;
};

// One running or finished drive query. res and err are written under the
// cache mutex before done is raised (done is a context that is cancelled
// once, so waiters can be woken through it).
struct DriveCall {
  Context done = Context::background().withCancel();
  SteadyClock::time_point start;
  std::chrono::system_clock::time_point startWall;
  bool finished = false;
  DriveResult res;
  Error err;
};

// Per-disk busy-time accumulation from the disk's idle counter.
class DiskBusy {
 public:
  // idle in 100-nanosecond units, now = time since the process started.
  // Returns the busy time accumulated so far, in milliseconds.
  uint64_t update(const std::string& name, uint64_t idle, Duration now);

 private:
  struct State {
    uint64_t idle = 0;
    Duration at{};
    uint64_t busy = 0;
  };
  std::mutex mu_;
  std::map<std::string, State> disks_;
};

// Threads for drive queries. Each query runs on a thread of its own; a
// thread whose query has ended waits a while for the next query instead of
// ending, so that a collection does not pay for some ninety thread starts.
class QueryThreads {
 public:
  explicit QueryThreads(Duration idleLimit = std::chrono::seconds(30));
  // Waits for the queries still running.
  ~QueryThreads();
  QueryThreads(const QueryThreads&) = delete;
  QueryThreads& operator=(const QueryThreads&) = delete;

  // Runs job on an idle thread or a new one; an error when no thread could
  // be started (the job then does not run).
  Error run(std::function<void()> job);
  // Threads alive, busy or idle.
  size_t threads();

 private:
  void loop(std::function<void()> job);

  Duration idleLimit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  bool stop_ = false;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> exited_;
};

class Cache {
 public:
  using Query = std::function<std::pair<DriveResult, Error>()>;

  explicit Cache(std::shared_ptr<sys::Clock> clock = sys::systemClock());
  // Waits for the drive queries still running.
  ~Cache();

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The running query for key, or a new one started on its own thread.
  std::shared_ptr<DriveCall> startDrive(const std::string& key, Query query);

  // Number of drive queries still running (tests, diagnostics).
  size_t runningDrives();

  const std::shared_ptr<sys::Clock>& clock() const { return clock_; }
  // The time base of the busy counters: the cache's creation.
  Duration sinceStart() const { return clock_->steady() - base_; }
  DiskBusy& busy() { return busy_; }
  std::mutex& mu() { return mu_; }

 private:
  void finish(const std::string& key, const std::shared_ptr<DriveCall>& call, DriveResult res,
              Error err);

  std::shared_ptr<sys::Clock> clock_;
  SteadyClock::time_point base_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<DriveCall>> drives_;
  DiskBusy busy_;
  QueryThreads threads_;  // last: destroyed first, while the rest still stands
};

// The process-wide cache used when a caller gives none; never released.
std::shared_ptr<Cache> defaultCache();

// Identity of the time-out errors of waitDrive (both the time-out and the
// hung report); test with err.is(errDriveTimeout()).
const Error& errDriveTimeout();

// Waits for a drive query at most limit from its start (see cache.cpp).
// Gives the query's error, else its result (none when the result is not a T).
template <class T>
Result<std::optional<T>> waitDrive(const Context& ctx, Cache& cache, DriveCall& call,
                                   const std::string& name, Duration limit);

Error waitDriveRaw(const Context& ctx, Cache& cache, DriveCall& call, const std::string& name,
                   Duration limit, DriveResult& res);

template <class T>
Result<std::optional<T>> waitDrive(const Context& ctx, Cache& cache, DriveCall& call,
                                   const std::string& name, Duration limit) {
  DriveResult res;
  if (Error e = waitDriveRaw(ctx, cache, call, name, limit, res)) return std::unexpected(e);
  if (const T* v = res.get<T>()) return std::optional<T>(*v);
  return std::optional<T>();
}

}  // namespace orv::win
