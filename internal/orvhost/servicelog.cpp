#include "internal/orvhost/servicelog.h"

#include <condition_variable>
#include <memory>
#include <thread>

#include "internal/sys/fs.h"

namespace orv::host {

RotLog::RotLog(std::string path, size_t max) : path_(std::move(path)), max_(max) {}
RotLog::~RotLog() { close(); }

bool RotLog::rotate() {
  f_.close();
  if (sys::renameFile(path_, path_ + ".1")) {
    // The old records stay where they are; appending goes on.
    auto f = sys::AppendFile::open(path_, false);
    if (f) {
      f_ = std::move(*f);
      auto n = f_.size();
      size_ = n ? *n : size_;
    }
    return false;
  }
  return true;
}

size_t RotLog::Write(ByteView p) {
  std::lock_guard lk(mu_);
  if (f_.isOpen() && size_ + p.size() > max_) rotate();
  if (!f_.isOpen()) {
    auto f = sys::AppendFile::open(path_, false);
    if (!f) return p.size();
    f_ = std::move(*f);
    auto n = f_.size();
    size_ = n ? *n : 0;
    if (size_ + p.size() > max_ && size_ > 0) {
      // Only a file that was moved aside is started anew: a failed rename
      // keeps appending rather than truncating the old records away.
      if (rotate()) {
        auto g = sys::AppendFile::open(path_, true);
        if (!g) return p.size();
        f_ = std::move(*g);
        size_ = 0;
      }
    }
  }
  if (!f_.isOpen()) return p.size();
  auto n = f_.write(p);
  if (n) size_ += *n;
  return p.size();
}

void RotLog::close() {
  std::lock_guard lk(mu_);
  f_.close();
}

LineJoiner::LineJoiner(std::function<void(ByteView)> out, size_t max)
    : out_(std::move(out)), max_(max) {}

void LineJoiner::add(ByteView p) {
  pending_.insert(pending_.end(), p.begin(), p.end());
  size_t end = pending_.size();
  while (end > 0 && pending_[end - 1] != '\n') --end;
  if (end == 0 && pending_.size() < max_) return;
  if (end == 0) end = pending_.size();  // no line end in sight: pass it on
  out_(ByteView(pending_.data(), end));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(end));
}

void LineJoiner::flush() {
  if (!pending_.empty()) out_(ByteView(pending_.data(), pending_.size()));
  pending_.clear();
}

namespace {

constexpr auto kCopierWait = std::chrono::seconds(3);

struct Copier {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace

std::function<void()> serviceLog(const std::string& dir, const Error& dirErr) {
  if (dirErr) return [] {};
  (void)sys::setCrashLog(sys::joinPath(dir, "crash.log"));
  auto pipe = sys::redirectStderr();
  if (!pipe) return [] {};
  std::shared_ptr<sys::StderrPipe> p(std::move(*pipe));
  auto state = std::make_shared<Copier>();
  auto log = std::make_shared<RotLog>(sys::joinPath(dir, "agent.log"));
  // Detached: a close that gives up waiting must not leave a thread to join.
  std::thread([p, state, log] {
    LineJoiner lines([&log](ByteView b) { log->Write(b); });
    uint8_t buf[16384];
    for (;;) {
      auto n = p->read(buf, sizeof buf);
      if (!n || *n == 0) break;
      lines.add(ByteView(buf, *n));
    }
    lines.flush();
    log->close();
    std::lock_guard lk(state->mu);
    state->done = true;
    state->cv.notify_all();
  }).detach();
  auto once = std::make_shared<std::once_flag>();
  return [p, state, once] {
    std::call_once(*once, [&] {
      p->closeWriteEnd();
      std::unique_lock lk(state->mu);
      state->cv.wait_for(lk, kCopierWait, [&] { return state->done; });
    });
  };
}

}  // namespace orv::host
