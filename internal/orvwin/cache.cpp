#include "internal/orvwin/cache.h"

#include <algorithm>
#include <atomic>

#include "internal/orvproto/hint.h"
#include "internal/orvwin/text.h"

namespace orv::win {

uint64_t DiskBusy::update(const std::string& name, uint64_t idle, Duration now) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = disks_.find(name);
  if (it == disks_.end()) {
    disks_.emplace(name, State{idle, now, 0});
    return 0;
  }
  State& s = it->second;
  int64_t elapsed = (now - s.at).count() / 100;
  // An idle counter that went back (reset) or ran ahead of the wall time
  // adds nothing for this interval.
  if (elapsed > 0 && idle >= s.idle && idle - s.idle < static_cast<uint64_t>(elapsed)) {
    s.busy += static_cast<uint64_t>(elapsed) - (idle - s.idle);
  }
  s.idle = idle;
  s.at = now;
  return s.busy / 10000;
}

QueryThreads::QueryThreads(Duration idleLimit, Duration stallLimit)
    : idleLimit_(idleLimit), stallLimit_(stallLimit) {}

QueryThreads::~QueryThreads() {
  std::map<std::thread::id, std::thread> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
    all = threads_.takeAll();
  }
  cv_.notify_all();
  keepCv_.notify_all();
  for (auto& [id, t] : all) t.join();
}

Error QueryThreads::run(std::function<void()> job) {
  std::vector<std::thread> ended;
  Error err;
  {
    std::lock_guard<std::mutex> g(mu_);
    ended = threads_.takeEnded();
    if (workers_ == 0) {
      err = threads_.start([this, job = std::move(job)]() mutable { work(std::move(job)); });
      if (!err) ++workers_;
    } else {
      jobs_.push_back(Job{std::move(job), SteadyClock::now()});
      if (idle_ >= jobs_.size()) {
        cv_.notify_one();
      } else if (!keeper_) {
        // Every worker is busy: someone must notice if they stay so.
        if (Error e = threads_.start([this] { keep(); })) {
          // No keeper: this job gets a worker of its own instead.
          Job j = std::move(jobs_.back());
          jobs_.pop_back();
          err = threads_.start([this, fn = std::move(j.fn)]() mutable { work(std::move(fn)); });
          if (!err) ++workers_;
        } else {
          keeper_ = true;
        }
      } else if (keeperWaiting_) {
        keepCv_.notify_one();
      }
    }
  }
  // Joined outside the lock: they may still be on their way out of it.
  for (auto& t : ended) t.join();
  return err;
}

void QueryThreads::work(std::function<void()> job) {
  for (;;) {
    job();
    job = nullptr;
    std::unique_lock<std::mutex> lk(mu_);
    if (jobs_.empty()) {
      ++idle_;
      cv_.wait_for(lk, idleLimit_, [&] { return stop_ || !jobs_.empty(); });
      --idle_;
    }
    if (!jobs_.empty()) {
      job = std::move(jobs_.front().fn);
      jobs_.pop_front();
      continue;
    }
    --workers_;
    if (!stop_) threads_.exited();
    return;
  }
}

void QueryThreads::keep() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    if (jobs_.empty()) {
      keeperWaiting_ = true;
      bool woken = keepCv_.wait_for(lk, idleLimit_, [&] { return stop_ || !jobs_.empty(); });
      keeperWaiting_ = false;
      if (!woken && workers_ == 0) break;
      continue;
    }
    auto due = jobs_.front().queued + stallLimit_;
    if (idle_ == 0 && SteadyClock::now() >= due) {
      // The oldest job waited too long behind busy (perhaps hung) workers:
      // it gets a new one.
      Job j = std::move(jobs_.front());
      jobs_.pop_front();
      auto shared = std::make_shared<std::function<void()>>(std::move(j.fn));
      if (threads_.start([this, shared] { work(std::move(*shared)); })) {
        // No thread to be had now: the job waits on, at the front, and its
        // caller's limit still bounds the wait. Tried again after a while.
        jobs_.push_front(Job{std::move(*shared), j.queued + stallLimit_});
        continue;
      }
      ++workers_;
      // One new worker per stallLimit at most: the quick jobs behind it
      // need only one, and it gets the time to take them.
      keepCv_.wait_for(lk, stallLimit_, [&] { return stop_; });
      continue;
    }
    keepCv_.wait_until(lk, due, [&] { return stop_; });
  }
  keeper_ = false;
  if (!stop_) threads_.exited();
}

size_t QueryThreads::idleThreads() {
  std::lock_guard<std::mutex> g(mu_);
  return idle_;
}

size_t QueryThreads::threads() {
  std::lock_guard<std::mutex> g(mu_);
  return workers_;
}

Cache::Cache(std::shared_ptr<sys::Clock> clock)
    : clock_(std::move(clock)), base_(clock_->steady()) {}

Cache::~Cache() {
  // The refreshes end with their token; the query threads (the last member)
  // are joined before anything they use goes away.
  life_.cancel();
}

std::shared_ptr<DriveCall> Cache::startDrive(const std::string& key, Query query) {
  std::shared_ptr<DriveCall> call;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = drives_.find(key);
    if (it != drives_.end()) return it->second;
    call = std::make_shared<DriveCall>();
    call->start = clock_->steady();
    call->startWall = clock_->now();
    drives_.emplace(key, call);
  }
  Error err = threads_.run([this, key, call, query = std::move(query)] {
    auto [res, qerr] = query();
    finish(key, call, std::move(res), std::move(qerr));
  });
  // No thread: the call ends at once with the reason, not as a hang.
  if (err) finish(key, call, DriveResult(), err);
  return call;
}

void Cache::finish(const std::string& key, const std::shared_ptr<DriveCall>& call, DriveResult res,
                   Error err) {
  {
    std::lock_guard<std::mutex> g(mu_);
    call->res = std::move(res);
    call->err = std::move(err);
    call->finished = true;
    auto it = drives_.find(key);
    if (it != drives_.end() && it->second == call) drives_.erase(it);
  }
  call->done.cancel();
}

size_t Cache::runningDrives() {
  std::lock_guard<std::mutex> g(mu_);
  return drives_.size();
}

bool isReadingPlaceholder(const SlowResult& r) {
  return r.notes.size() == 1 && r.notes[0].Note == proto::Hint("reading") && r.raid.empty() &&
         r.errs.empty();
}

SlowResult Cache::slow(const Context& ctx, const std::shared_ptr<sys::Clock>& clock,
                       const std::string& key, const std::string& section, Duration interval,
                       SlowProducer producer) {
  std::shared_ptr<SlowEntry> e;
  std::optional<Context> running;
  bool start = false;
  std::optional<SlowResult> stored;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_shared<SlowEntry>();
    e = slot;
    WallTime t = clock->now();
    // A wall clock set back makes the entry due at once.
    bool due = !e->have || t < e->at || t >= e->next;
    if (due && !e->run) {
      e->run = Context::background().withCancel();
      ++refreshing_;
      start = true;
    }
    running = e->run;
    if (e->have) stored = e->res;
  }
  // Set whenever no result is stored: the first run is then under way.
  if (!running) return std::move(*stored);
  const Context run = *running;
  if (start) {
    Error err = threads_.run([this, e, clock, interval, producer = std::move(producer), run,
                              section] { refresh(e, clock, interval, producer, run, section); });
    if (err) {
      SlowResult r;
      r.errs.push_back(proto::SectionErr{section, clip(err.text())});
      store(e, clock, interval, std::move(r), false, run);
    }
  }
  if (stored) return std::move(*stored);

  // No result yet: wait for the first run a little, never past the caller.
  Context w = ctx.withCancel();
  auto reg = run.onCancel([w] { w.cancel(); });
  const auto begin = clock->steady();
  for (;;) {
    if (run.done() || ctx.done()) break;
    Duration left = kFirstWait - (clock->steady() - begin);
    if (left <= Duration::zero()) break;
    clock->sleep(left, w);
  }
  std::lock_guard<std::mutex> g(mu_);
  if (e->have) return e->res;
  SlowResult r;
  r.notes.push_back(proto::SectionNote{section, proto::Hint("reading")});
  return r;
}

void Cache::refresh(const std::shared_ptr<SlowEntry>& e, const std::shared_ptr<sys::Clock>& clock,
                    Duration interval, const SlowProducer& producer, const Context& run,
                    const std::string& section) {
  Context tok = life_.withTimeout(refreshLimit_);
  SlowResult res;
  try {
    res = producer(tok);
  } catch (const std::exception& ex) {
    // Only memory can run out here; the entry must not stay "running".
    res = SlowResult();
    res.errs.push_back(proto::SectionErr{section, clip(std::string("refresh: ") + ex.what())});
  }
  bool timedOut = tok.done();
  store(e, clock, interval, std::move(res), timedOut, run);
}

void Cache::store(const std::shared_ptr<SlowEntry>& e, const std::shared_ptr<sys::Clock>& clock,
                  Duration interval, SlowResult res, bool timedOut, const Context& run) {
  {
    std::lock_guard<std::mutex> g(mu_);
    WallTime t = clock->now();
    bool failed = timedOut || !res.errs.empty();
    // A timed-out run never replaces an earlier result.
    if (!timedOut || !e->have) {
      e->res = std::move(res);
      e->have = true;
    }
    e->at = t;
    e->next = t + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      failed ? Duration(kRetryAfter) : interval);
    e->run.reset();
    --refreshing_;
  }
  run.cancel();
}

std::optional<SlowResult> Cache::peek(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second->have) return std::nullopt;
  return it->second->res;
}

size_t Cache::runningRefreshes() {
  std::lock_guard<std::mutex> g(mu_);
  return refreshing_;
}

std::shared_ptr<Cache> defaultCache() {
  static auto* c = new std::shared_ptr<Cache>(std::make_shared<Cache>());
  return *c;
}

const Error& errDriveTimeout() {
  static const Error e = Error::make(proto::Hint("timeout"));
  return e;
}

SteadyClock::time_point awaitDrives(const Context& ctx, Cache& cache, const DriveCalls& calls,
                                    Duration limit) {
  const auto& clock = cache.clock();
  const auto entered = clock->steady();
  std::vector<DriveCall*> open;
  auto first = SteadyClock::time_point::max();
  for (const auto& [name, call] : calls) {
    DriveCall* c = call.get();
    if (c->done.done()) continue;
    open.push_back(c);
    first = std::min(first, c->start + std::chrono::duration_cast<SteadyClock::duration>(limit));
  }
  if (open.empty()) return entered;
  // Woken once: by the last of them to end, or the caller's token.
  Context w = ctx.withCancel();
  auto left = std::make_shared<std::atomic<size_t>>(open.size());
  std::vector<Context::Registration> regs;
  regs.reserve(open.size());
  for (DriveCall* c : open)
    regs.push_back(c->done.onCancel([w, left] {
      if (left->fetch_sub(1) == 1) w.cancel();
    }));
  while (!w.done()) {
    auto remaining = first - clock->steady();
    if (remaining <= Duration::zero()) break;
    clock->sleep(remaining, w);
  }
  return entered;
}

Error waitDriveRaw(const Context& ctx, Cache& cache, DriveCall& call, const std::string& name,
                   Duration limit, DriveResult& res,
                   std::optional<SteadyClock::time_point> entered) {
  const auto& clock = cache.clock();
  auto remaining = limit - ((entered ? *entered : clock->steady()) - call.start);
  if (call.done.done()) {
    // Ended already: nothing to wait for.
  } else if (remaining > Duration::zero()) {
    // Woken by whichever comes first: the query ends, the caller's token
    // ends, or the clock reaches the limit.
    Context w = ctx.withCancel();
    auto reg = call.done.onCancel([w] { w.cancel(); });
    for (;;) {
      if (call.done.done()) break;
      if (ctx.done()) return ctx.err().wrap(name);
      remaining = limit - (clock->steady() - call.start);
      if (remaining <= Duration::zero()) {
        int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        return errDriveTimeout().wrapAs(name + ": " + errDriveTimeout().text() + " (" +
                                        fmtDuration(secs) + ")");
      }
      clock->sleep(remaining, w);
    }
  } else {
    // Started by an earlier collection and still stuck: report, never wait.
    auto elapsed = clock->steady() - call.start;
    int64_t secs =
        (std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() + 500) / 1000;
    return errDriveTimeout().wrapAs(name + ": " + errDriveTimeout().text() + ", " +
                                    proto::Hint("hung", {fmtDuration(secs)}));
  }
  std::lock_guard<std::mutex> g(cache.mu());
  if (call.err) return call.err;
  res = call.res;
  return Error();
}

}  // namespace orv::win
