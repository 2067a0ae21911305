#include "internal/base/reusedthreads.h"

#include <system_error>

namespace orv {

ReusedThreads::ReusedThreads(Duration idleLimit, size_t maxIdle)
    : idleLimit_(idleLimit), maxIdle_(maxIdle) {}

std::vector<std::thread> ReusedThreads::takeEnded() {
  std::vector<std::thread> ended;
  for (auto id : exited_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    ended.push_back(std::move(it->second));
    threads_.erase(it);
  }
  exited_.clear();
  return ended;
}

ReusedThreads::~ReusedThreads() {
  std::map<std::thread::id, std::thread> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
    all.swap(threads_);
  }
  cv_.notify_all();
  for (auto& [id, t] : all) t.join();
}

Error ReusedThreads::run(std::function<void()> job) {
  std::vector<std::thread> ended;
  Error err;
  {
    std::lock_guard<std::mutex> g(mu_);
    ended = takeEnded();
    // One job at a time is handed over; an idle thread takes it at once.
    if (idle_ > 0 && !handed_) {
      handed_ = std::move(job);
      cv_.notify_one();
    } else {
      try {
        std::thread t([this, job = std::move(job)]() mutable { loop(std::move(job)); });
        auto id = t.get_id();
        threads_.emplace(id, std::move(t));
      } catch (const std::system_error& e) {
        err = Error::make(std::string("start thread: ") + e.what());
      }
    }
  }
  // Joined outside the lock: they may still be on their way out of it.
  for (auto& t : ended) t.join();
  return err;
}

void ReusedThreads::loop(std::function<void()> job) {
  for (;;) {
    job();
    job = nullptr;
    std::unique_lock<std::mutex> lk(mu_);
    if (!exited_.empty()) {
      // Joined here (never this thread itself: it is not among them).
      std::vector<std::thread> ended = takeEnded();
      lk.unlock();
      for (auto& t : ended) t.join();
      lk.lock();
    }
    if (idle_ >= maxIdle_ || stop_) {
      if (!stop_) exited_.push_back(std::this_thread::get_id());
      return;
    }
    ++idle_;
    cv_.wait_for(lk, idleLimit_, [&] { return stop_ || handed_; });
    --idle_;
    if (handed_) {
      job = std::move(handed_);
      handed_ = nullptr;
      continue;
    }
    if (!stop_) exited_.push_back(std::this_thread::get_id());
    return;
  }
}

size_t ReusedThreads::threads() {
  std::lock_guard<std::mutex> g(mu_);
  return threads_.size() - exited_.size();
}

size_t ReusedThreads::idleThreads() {
  std::lock_guard<std::mutex> g(mu_);
  return idle_;
}

}  // namespace orv
