#include "internal/base/taskgroup.h"

#include <system_error>
#include <thread>
#include <utility>

namespace orv {

bool TaskGroup::start(std::move_only_function<void()> fn) {
  if (!enter()) return false;
  try {
    std::thread([this, fn = std::move(fn)]() mutable {
      {
        auto run = std::move(fn);
        run();
      }
      leave();
    }).detach();
  } catch (const std::system_error&) {
    leave();
    return false;
  }
  return true;
}

bool TaskGroup::enter() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  ++running_;
  return true;
}

void TaskGroup::leave() {
  // Notified under the lock: close() cannot return, and the group cannot
  // go, before this thread has let go of the lock.
  std::lock_guard lk(mu_);
  if (--running_ == 0) cv_.notify_all();
}

void TaskGroup::close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  cv_.wait(lk, [&] { return running_ == 0; });
}

size_t TaskGroup::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace orv
