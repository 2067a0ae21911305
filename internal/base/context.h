// Cancellation token with an optional deadline. Copies share one state;
// a child made by withCancel/withDeadline is done when its parent is.
// Waits that block (sockets, processes, queries) register an onCancel
// callback to be woken at once, or slice their waits and ask done() where
// the blocking call offers no wake-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/error.h"

namespace orv {

using SteadyClock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The two reasons a context ends; compare with err().is(...).
const Error& errCanceled();          // "context canceled"
const Error& errDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  // A context that is never done by itself.
  static Context background();

  Context withCancel() const;
  Context withDeadline(SteadyClock::time_point at) const;
  Context withTimeout(Duration d) const;

  // Cancels this context and every child; runs the registered callbacks once.
  void cancel() const;

  bool done() const;
  // No error while running; errCanceled() or errDeadlineExceeded() after.
  Error err() const;
  // The earliest deadline of this context and its parents.
  std::optional<SteadyClock::time_point> deadline() const;
  // Time left until the deadline (max() when there is none), never negative.
  Duration remaining() const;

  // Sleeps until d has passed or the context is done; true when done.
  bool sleepFor(Duration d) const;
  // Waits until done (cancel or deadline).
  void wait() const;

  // Runs fn when the context is cancelled (also by a parent); at once, on the
  // calling thread, when it already is. Deadlines do not run callbacks.
  //
  // Once the returned handle is destroyed, fn is not running and never runs:
  // a callback not yet started is dropped, and one running on another thread
  // is waited for (one running on this thread, e.g. a callback dropping its
  // own handle, is not). So fn may touch `this`, locals and references that
  // outlive the handle. The wait is the one danger: do not drop the handle
  // while holding a lock that fn takes, or it deadlocks with a cancel in
  // progress. Declare the handle before such a lock (it is then released
  // first), or use onCancelNoWait.
  class Registration {
   public:
    Registration();
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;
  // As onCancel, but the handle's destructor never waits: fn may still be
  // running, or about to run, when it returns. For a callback that takes a
  // lock held while its handle is dropped; fn must own all it touches.
  [[nodiscard]] Registration onCancelNoWait(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Registration add(std::function<void()> fn, bool waits) const;
  std::shared_ptr<State> s_;
};

// Waits on cv (lk holds its mutex) until pred() holds or ctx is done; false
// when ctx ended first. A cancel wakes the wait at once and the deadline ends
// it on time. The cancel callback notifies under the mutex, so its wake-up
// cannot fall between a check and the wait. Its handle is dropped with the
// mutex held, so it must not wait for the callback: the callback may run
// after the wait is over and holds what keep() returns, which must own the
// mutex and cv. Nothing is registered when pred() holds at once.
template <class Keep, class Pred>
bool waitCond(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, const Context& ctx,
              Keep keep, Pred pred) {
  if (pred()) return true;
  if (ctx.done()) return false;
  // Registered with the mutex released: on a context cancelled meanwhile the
  // callback runs at once, here, and takes the mutex itself.
  std::mutex* m = lk.mutex();
  lk.unlock();
  Context::Registration reg = ctx.onCancelNoWait([k = keep(), m, c = &cv] {
    std::lock_guard g(*m);
    c->notify_all();
  });
  lk.lock();
  const auto deadline = ctx.deadline();
  while (!pred()) {
    if (ctx.done()) return false;
    if (deadline)
      cv.wait_until(lk, *deadline);
    else
      cv.wait(lk);
  }
  return true;
}

}  // namespace orv
