// The collector's long-lived state, shared by every collection of the
// process: the drive queries still running, the disk busy-time counters and
// the results of the slow sources with their background refreshes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/reusedthreads.h"
#include "internal/base/error.h"
#include "internal/orvproto/report.h"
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

// Workers for drive queries and refreshes: a few persistent threads taking
// jobs from one queue in order, so that a collection's hundred or so quick
// queries cost a wake-up or two instead of a thread each. A job that hangs
// keeps its worker; a keeper thread starts another worker for a job that has
// waited stallLimit in the queue while every worker is busy, so a hung query
// never holds up the ones behind it for longer than that. Threads idle for
// idleLimit end.
class QueryThreads {
 public:
  explicit QueryThreads(Duration idleLimit = std::chrono::seconds(30),
                        Duration stallLimit = std::chrono::milliseconds(20));
  // Waits for the jobs still running.
  ~QueryThreads();
  QueryThreads(const QueryThreads&) = delete;
  QueryThreads& operator=(const QueryThreads&) = delete;

  // Queues job; an error when it needs a thread and none could be started
  // (the job then does not run).
  Error run(std::function<void()> job);
  // Workers alive, busy or idle (the keeper is not counted).
  size_t threads();
  // Workers waiting for a job (tests).
  size_t idleThreads();

 private:
  struct Job {
    std::function<void()> fn;
    SteadyClock::time_point queued;
  };
  void work(std::function<void()> job);
  void keep();

  Duration idleLimit_, stallLimit_;
  std::mutex mu_;
  std::condition_variable cv_;      // workers: a job is queued, or stop
  std::condition_variable keepCv_;  // the keeper: the queue is no longer empty, or stop
  std::deque<Job> jobs_;
  size_t workers_ = 0;
  size_t idle_ = 0;
  bool keeper_ = false;         // a keeper thread is alive
  bool keeperWaiting_ = false;  // it waits for the queue to fill (not on a time)
  bool stop_ = false;
  ThreadTable threads_;
};

// What one run of a slow source produced.
struct SlowResult {
  // The disk list; absent when the source's output was not read.
  std::optional<std::vector<proto::SMART>> smart;
  std::vector<proto::RAID> raid;
  int64_t vdisks = 0;  // virtual disks seen
  std::optional<proto::Updates> updates;
  bool reboot = false;  // Windows Update asks for a restart
  std::vector<proto::SectionErr> errs;
  std::vector<proto::SectionNote> notes;
};

// A slow source's run. It gets a token of its own and must hold (own or
// share) everything it uses: it may outlive the collection that started it.
using SlowProducer = std::function<SlowResult(const Context&)>;

// Longest a slow source's refresh may run before it counts as timed out.
inline constexpr Duration kRefreshLimit = std::chrono::seconds(900);
// Longest a collection waits for a slow source that has no result yet.
inline constexpr Duration kFirstWait = std::chrono::seconds(2);
// Next refresh after a failed or timed-out run.
inline constexpr std::chrono::seconds kRetryAfter{300};

// The result of a collection that came before the first run had finished.
bool isReadingPlaceholder(const SlowResult& r);

class Cache {
 public:
  using Query = std::function<std::pair<DriveResult, Error>()>;
  using WallTime = std::chrono::system_clock::time_point;

  explicit Cache(std::shared_ptr<sys::Clock> clock = sys::systemClock());
  // Ends the refreshes under way and waits for them and for the drive
  // queries still running.
  ~Cache();

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The running query for key, or a new one started on its own thread.
  std::shared_ptr<DriveCall> startDrive(const std::string& key, Query query);

  // Number of drive queries still running (tests, diagnostics).
  size_t runningDrives();

  // The stored result of a slow source, refreshed in the background once it
  // is due (interval after the last run, kRetryAfter after a failed one).
  // Before the first result, waits for it at most kFirstWait (on clock) and
  // then answers a note "{orv:reading}" under section.
  SlowResult slow(const Context& ctx, const std::shared_ptr<sys::Clock>& clock,
                  const std::string& key, const std::string& section, Duration interval,
                  SlowProducer producer);
  // The stored result of key, if any; starts nothing.
  std::optional<SlowResult> peek(const std::string& key);
  // Tests: a shorter refresh time limit.
  void setRefreshLimit(Duration d) { refreshLimit_ = d; }
  // Number of refreshes under way (tests, diagnostics).
  size_t runningRefreshes();

  const std::shared_ptr<sys::Clock>& clock() const { return clock_; }
  // The time base of the busy counters: the cache's creation.
  Duration sinceStart() const { return clock_->steady() - base_; }
  DiskBusy& busy() { return busy_; }
  std::mutex& mu() { return mu_; }

 private:
  struct SlowEntry {
    SlowResult res;
    bool have = false;
    WallTime at{};
    WallTime next{};
    // Cancelled once when the run under way has finished; null when none is.
    std::optional<Context> run;
  };

  void finish(const std::string& key, const std::shared_ptr<DriveCall>& call, DriveResult res,
              Error err);
  void refresh(const std::shared_ptr<SlowEntry>& e, const std::shared_ptr<sys::Clock>& clock,
               Duration interval, const SlowProducer& producer, const Context& run,
               const std::string& section);
  void store(const std::shared_ptr<SlowEntry>& e, const std::shared_ptr<sys::Clock>& clock,
             Duration interval, SlowResult res, bool timedOut, const Context& run);

  std::shared_ptr<sys::Clock> clock_;
  SteadyClock::time_point base_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<DriveCall>> drives_;
  std::map<std::string, std::shared_ptr<SlowEntry>> entries_;
  size_t refreshing_ = 0;
  Duration refreshLimit_ = kRefreshLimit;
  // Ended with the cache, so that no refresh outlives it.
  Context life_ = Context::background().withCancel();
  DiskBusy busy_;
  QueryThreads threads_;  // last: destroyed first, while the rest still stands
};

// The process-wide cache used when a caller gives none; never released.
std::shared_ptr<Cache> defaultCache();

// Identity of the time-out errors of waitDrive (both the time-out and the
// hung report); test with err.is(errDriveTimeout()).
const Error& errDriveTimeout();

// Waits until every call of a collection's batch has ended, the caller's
// token ends, or the earliest of their limits (from each call's start) is
// reached, whichever is first: one wake-up for the batch instead of one per
// call. Returns when this wait began: the calls' results are then taken
// with waitDrive, passing it as `entered`.
using DriveCalls = std::vector<std::pair<std::string, std::shared_ptr<DriveCall>>>;
SteadyClock::time_point awaitDrives(const Context& ctx, Cache& cache, const DriveCalls& calls,
                                    Duration limit);

// Waits for a drive query at most limit from its start (see cache.cpp).
// Gives the query's error, else its result (none when the result is not a T).
// entered is when the caller began waiting for it (now when not given): a
// call already past its limit then is one an earlier collection started.
template <class T>
Result<std::optional<T>> waitDrive(const Context& ctx, Cache& cache, DriveCall& call,
                                   const std::string& name, Duration limit,
                                   std::optional<SteadyClock::time_point> entered = std::nullopt);

Error waitDriveRaw(const Context& ctx, Cache& cache, DriveCall& call, const std::string& name,
                   Duration limit, DriveResult& res,
                   std::optional<SteadyClock::time_point> entered = std::nullopt);

template <class T>
Result<std::optional<T>> waitDrive(const Context& ctx, Cache& cache, DriveCall& call,
                                   const std::string& name, Duration limit,
                                   std::optional<SteadyClock::time_point> entered) {
  DriveResult res;
  if (Error e = waitDriveRaw(ctx, cache, call, name, limit, res, entered))
    return std::unexpected(e);
  if (const T* v = res.get<T>()) return std::optional<T>(*v);
  return std::optional<T>();
}

}  // namespace orv::win
