#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <exception>

#include "internal/sys/logfile.h"

namespace orv::sys {

namespace {

Error sysErr(const std::string& op, const std::string& path, int e) {
  return Error::make(op + " " + path + ": " + std::strerror(e));
}

}  // namespace

Result<AppendFile> AppendFile::open(const std::string& path, bool truncate) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
  if (truncate) flags |= O_TRUNC;
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return fail(sysErr("open", path, errno));
  AppendFile f;
  f.h_ = fd;
  return f;
}

Result<uint64_t> AppendFile::size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(h_), &st) != 0) return fail(sysErr("stat", "log", errno));
  return static_cast<uint64_t>(st.st_size);
}

Result<size_t> AppendFile::write(ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(static_cast<int>(h_), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done > 0) return done;
      return fail(sysErr("write", "log", errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

void AppendFile::close() {
  if (h_ != -1) ::close(static_cast<int>(h_));
  h_ = -1;
}

namespace {

class PosixPipe : public StderrPipe {
 public:
  PosixPipe(int r, int w) : r_(r), w_(w) {}
  ~PosixPipe() override {
    closeWriteEnd();
    ::close(r_);
  }
  Result<size_t> read(uint8_t* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(r_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return fail(Error::make(std::strerror(errno)));
    }
  }
  void closeWriteEnd() override {
    if (w_ < 0) return;
    // Standard error keeps a valid descriptor, so nothing later writes into
    // a file that happens to reuse number 2.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 2);
      ::close(null);
    } else {
      ::close(2);
    }
    ::close(w_);
    w_ = -1;
  }

 private:
  int r_, w_;
};

int gCrashFd = -1;

void writeAll(int fd, const char* s) {
  size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void crashReport(const char* what) {
  for (int fd : {gCrashFd, 2}) {
    if (fd < 0) continue;
    writeAll(fd, "orvik-agent: fatal: ");
    writeAll(fd, what);
    writeAll(fd, "\n");
  }
}

void onSignal(int sig) {
  const char* what = sig == SIGSEGV   ? "segmentation fault"
                     : sig == SIGBUS  ? "bus error"
                     : sig == SIGFPE  ? "arithmetic exception"
                     : sig == SIGILL  ? "illegal instruction"
                     : sig == SIGABRT ? "abort"
                                      : "signal";
  crashReport(what);
  // The handler was reset: the signal now ends the process as it would have.
  ::raise(sig);
}

void onTerminate() {
  std::string what = detail::uncaughtExceptionText();
  crashReport(what.c_str());
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

Result<std::unique_ptr<StderrPipe>> redirectStderr() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(Error::make(std::strerror(errno)));
  if (::dup3(p[1], 2, O_CLOEXEC) < 0) {
    int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    return fail(Error::make(std::strerror(e)));
  }
  return std::unique_ptr<StderrPipe>(new PosixPipe(p[0], p[1]));
}

Error setCrashLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sysErr("open", path, errno);
  gCrashFd = fd;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(s, &sa, nullptr);
  std::set_terminate(onTerminate);
  return {};
}

}  // namespace orv::sys
