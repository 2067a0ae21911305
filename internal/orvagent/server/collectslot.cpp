#include "internal/orvagent/server/collectslot.h"

namespace orv::agent {

bool CollectSlot::acquire(const Context& ctx) {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->busy) {
      s_->busy = true;
      return true;
    }
  }
  // Registered before the lock is taken: on a context that is already
  // cancelled the callback runs at once, here. It takes the lock so that
  // its notify cannot fall between the check and the wait below.
  auto reg = ctx.onCancel([s = s_] {
    std::lock_guard g(s->mu);
    s->cv.notify_all();
  });
  auto deadline = ctx.deadline();
  std::unique_lock lk(s_->mu);
  while (s_->busy) {
    if (ctx.done()) return false;
    if (deadline)
      s_->cv.wait_until(lk, *deadline);
    else
      s_->cv.wait(lk);
  }
  s_->busy = true;
  return true;
}

void CollectSlot::release() {
  {
    std::lock_guard lk(s_->mu);
    s_->busy = false;
  }
  // All: a waiter woken by its own cancel leaves without taking the slot.
  s_->cv.notify_all();
}

}  // namespace orv::agent
