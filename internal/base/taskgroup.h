// Work that outlives the call that starts it: each task runs on a thread of
// its own, and close() returns once every task has ended. A task's end is one
// event under the group's one lock, and the last thing its thread does with
// the group, so the group and its owner may go as soon as close() returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace orv {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { close(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own. False, with fn not run, once close() has
  // begun or when no thread can be had. fn's captures are destroyed before
  // its task counts as ended.
  bool start(std::move_only_function<void()> fn);
  // A call on its caller's thread that close() waits for as for a task:
  // false once close() has begun; else leave() when the call ends.
  bool enter();
  void leave();
  // No task starts from now on; returns once every started task has ended.
  // Safe to repeat and to call from several threads, never from a task.
  void close();
  // Tasks started and not yet ended.
  size_t running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  bool closed_ = false;
};

}  // namespace orv
