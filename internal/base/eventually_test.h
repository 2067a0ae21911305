// For tests that watch other threads: waits (real time) until cond holds,
// at most about limit.
#pragma once

#include <chrono>
#include <thread>

namespace orv {

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  for (auto waited = std::chrono::milliseconds(0); waited < limit;
       waited += std::chrono::milliseconds(2)) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace orv
