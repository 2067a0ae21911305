#include "internal/base/context.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace orv {

const Error& errCanceled() {
  static const Error e = Error::make("context canceled");
  return e;
}
const Error& errDeadlineExceeded() {
  static const Error e = Error::make("context deadline exceeded");
  return e;
}

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;
  std::optional<SteadyClock::time_point> deadline;  // the earliest, parents included
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  std::list<std::weak_ptr<State>> children;
  uint64_t nextId = 1;
  std::list<std::pair<uint64_t, std::function<void()>>> callbacks;
  // The callback that cancelTree runs now (0: none) and the thread running
  // it, so that dropping its handle elsewhere can wait for it to finish.
  uint64_t running = 0;
  std::thread::id runner;
  std::condition_variable ran;

  void cancelTree() {
    std::list<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> g(mu);
      if (canceled) return;
      canceled = true;
      kids.swap(children);
      runner = std::this_thread::get_id();
    }
    cv.notify_all();
    while (runNext()) {
    }
    for (auto& w : kids)
      if (auto k = w.lock()) k->cancelTree();
  }

  // Runs the first callback left, outside the lock (it may take locks of its
  // own); false when none is left. Taken out one at a time
  // so that a handle dropped meanwhile removes the ones not yet run.
  bool runNext() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> g(mu);
      if (callbacks.empty()) return false;
      running = callbacks.front().first;
      fn = std::move(callbacks.front().second);
      callbacks.pop_front();
    }
    // Ends the run even when fn throws; what fn holds goes first, so a
    // waiting destructor returns after it too.
    struct Ran {
      State& s;
      std::function<void()>& fn;
      ~Ran() {
        fn = nullptr;
        {
          std::lock_guard<std::mutex> g(s.mu);
          s.running = 0;
        }
        s.ran.notify_all();
      }
    } ran{*this, fn};
    fn();
    return true;
  }

  bool isCanceled() {
    std::lock_guard<std::mutex> g(mu);
    return canceled;
  }
};

struct Context::Registration::Impl {
  std::weak_ptr<State> state;
  uint64_t id;
  bool waits;
};

Context::Registration::Registration() = default;
Context::Registration::Registration(Registration&&) noexcept = default;

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Registration tmp(std::move(*this));
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!impl_) return;
  auto s = impl_->state.lock();
  if (!s) return;
  const uint64_t id = impl_->id;
  decltype(s->callbacks) dropped;  // destroyed after the lock, like a callback that ran
  std::unique_lock<std::mutex> g(s->mu);
  auto it = std::find_if(s->callbacks.begin(), s->callbacks.end(),
                         [&](auto& p) { return p.first == id; });
  if (it != s->callbacks.end()) {
    dropped.splice(dropped.end(), s->callbacks, it);
    return;
  }
  if (impl_->waits && s->running == id && s->runner != std::this_thread::get_id())
    s->ran.wait(g, [&] { return s->running != id; });
}

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const {
  auto c = std::make_shared<State>();
  c->parent = s_;
  c->deadline = s_->deadline;
  bool parentCanceled;
  {
    std::lock_guard<std::mutex> g(s_->mu);
    parentCanceled = s_->canceled;
    if (!parentCanceled) {
      // Drop links to children that are gone so that long-lived parents stay small.
      s_->children.remove_if([](auto& w) { return w.expired(); });
      s_->children.push_back(c);
    }
  }
  if (parentCanceled) c->canceled = true;
  return Context(c);
}

Context Context::withDeadline(SteadyClock::time_point at) const {
  Context c = withCancel();
  if (!c.s_->deadline || at < *c.s_->deadline) c.s_->deadline = at;
  return c;
}

Context Context::withTimeout(Duration d) const { return withDeadline(SteadyClock::now() + d); }

void Context::cancel() const { s_->cancelTree(); }

bool Context::done() const {
  if (s_->deadline && SteadyClock::now() >= *s_->deadline) return true;
  return s_->isCanceled();
}

Error Context::err() const {
  if (s_->isCanceled()) return errCanceled();
  if (s_->deadline && SteadyClock::now() >= *s_->deadline) return errDeadlineExceeded();
  return {};
}

std::optional<SteadyClock::time_point> Context::deadline() const { return s_->deadline; }

Duration Context::remaining() const {
  if (!s_->deadline) return Duration::max();
  auto left = *s_->deadline - SteadyClock::now();
  return left < Duration::zero() ? Duration::zero() : std::chrono::duration_cast<Duration>(left);
}

bool Context::sleepFor(Duration d) const {
  auto until = SteadyClock::now() + d;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  std::unique_lock<std::mutex> l(s_->mu);
  s_->cv.wait_until(l, until, [&] { return s_->canceled; });
  bool c = s_->canceled;
  l.unlock();
  return c || done();
}

void Context::wait() const {
  std::unique_lock<std::mutex> l(s_->mu);
  if (s_->deadline)
    s_->cv.wait_until(l, *s_->deadline, [&] { return s_->canceled; });
  else
    s_->cv.wait(l, [&] { return s_->canceled; });
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
  return add(std::move(fn), true);
}

Context::Registration Context::onCancelNoWait(std::function<void()> fn) const {
  return add(std::move(fn), false);
}

Context::Registration Context::add(std::function<void()> fn, bool waits) const {
  Registration r;
  {
    std::unique_lock<std::mutex> g(s_->mu);
    if (!s_->canceled) {
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace_back(id, std::move(fn));
      r.impl_ = std::make_unique<Registration::Impl>(Registration::Impl{s_, id, waits});
      return r;
    }
  }
  fn();
  return r;
}

}  // namespace orv
