#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/sys/interrupt.h"
#include "internal/sys/posix/unique_fd.h"

namespace orv::sys {

namespace {

// The signal handler only writes to the pipe; the watcher thread reads it.
std::atomic<int> gWriteFd{-1};

void onSignal(int) {
  int fd = gWriteFd.load();
  if (fd >= 0) {
    char b = 's';
    ssize_t r = write(fd, &b, 1);
    (void)r;
  }
}

class PosixWatch : public InterruptWatch {
 public:
  explicit PosixWatch(std::function<void()> fn) : fn_(std::move(fn)) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    rd_.reset(p[0]);
    wr_.reset(p[1]);
    fcntl(wr_.get(), F_SETFL, O_NONBLOCK);
    gWriteFd.store(wr_.get());
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
    sigaction(SIGHUP, &sa, &oldHup_);
    thread_ = std::thread([this] { loop(); });
  }
  ~PosixWatch() override {
    if (!thread_.joinable()) return;
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    sigaction(SIGHUP, &oldHup_, nullptr);
    gWriteFd.store(-1);
    char b = 'q';
    ssize_t r = write(wr_.get(), &b, 1);
    (void)r;
    thread_.join();
  }
  void stopped() override {}

 private:
  void loop() {
    for (;;) {
      char b;
      ssize_t n = read(rd_.get(), &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 'q') return;
      fn_();
    }
  }

  std::function<void()> fn_;
  UniqueFd rd_, wr_;  // the signal pipe
  struct sigaction oldInt_ = {}, oldTerm_ = {}, oldHup_ = {};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<InterruptWatch> watchInterrupts(std::function<void()> fn) {
  return std::make_unique<PosixWatch>(std::move(fn));
}

// A host process is never a Windows service; SIGTERM stays a stop request.
void ignoreSessionEndEvents() {}

}  // namespace orv::sys
