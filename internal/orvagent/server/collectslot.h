// One collect at a time: a second one waits for the first until its own
// time runs out.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "internal/base/context.h"

namespace orv::agent {

class CollectSlot {
 public:
  // Waits until the slot is free (true) or ctx ends (false); a cancel
  // wakes the wait at once.
  bool acquire(const Context& ctx);
  void release();

 private:
  // Shared with the cancel callbacks, which may run after a wait ended.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool busy = false;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace orv::agent
