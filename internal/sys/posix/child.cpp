#include "internal/sys/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/sys/posix/unique_fd.h"

extern char** environ;

namespace orv::sys {

namespace {

using Fd = UniqueFd;

Error sysErr(const std::string& what, int e) { return Error::make(what + ": " + std::strerror(e)); }

// One captured pipe: reads everything, keeps up to cap bytes.
struct Reader {
  Fd fd;
  Bytes* buf = nullptr;
  bool* cut = nullptr;
  size_t cap = 0;
  bool eof = true;

  // A few chunks at a time: a child that writes without pause must not keep
  // the loop from its deadline.
  void readSome() {
    uint8_t chunk[16384];
    for (int round = 0; round < 8; ++round) {
      ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n > 0) {
        size_t room = buf->size() < cap ? cap - buf->size() : 0;
        size_t take = std::min(room, static_cast<size_t>(n));
        buf->insert(buf->end(), chunk, chunk + take);
        if (take < static_cast<size_t>(n)) *cut = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      eof = true;  // end of file or a read error: either way nothing more comes
      fd.reset();
      return;
    }
  }
};

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int msUntil(SteadyClock::time_point at) {
  auto now = SteadyClock::now();
  if (at <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count() + 1;
  return static_cast<int>(std::min<long long>(ms, 1000 * 60 * 60));
}

}  // namespace

ChildResult runChild(const Context& ctx, const ChildSpec& spec) {
  ChildResult r;
  if (ctx.done()) {
    r.err = ctx.err();
    return r;
  }

  // Every descriptor is close-on-exec; the spawn's dup2 clears the flag on
  // the child's own 0, 1 and 2 only, so concurrent children never inherit
  // each other's pipes.
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) {
    r.err = sysErr("open /dev/null", errno);
    return r;
  }
  Reader outR, errR;
  int outW = -1, errW = -1;
  Fd outWfd, errWfd;
  auto makePipe = [&](Reader& rd, Fd& wfd, Bytes* buf, bool* cut, size_t cap) -> bool {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      r.err = sysErr("pipe", errno);
      return false;
    }
    rd.fd.reset(p[0]);
    wfd.reset(p[1]);
    ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | O_NONBLOCK);
    rd.buf = buf;
    rd.cut = cut;
    rd.cap = cap;
    rd.eof = false;
    return true;
  };
  if (spec.stdoutMode == ChildOut::Capture) {
    if (!makePipe(outR, outWfd, &r.out, &r.outCut, spec.stdoutCap)) return r;
    outW = outWfd.get();
  } else {
    outW = devnull.get();
  }
  if (spec.stderrMode == ChildOut::Capture) {
    if (!makePipe(errR, errWfd, &r.errOut, &r.errCut, spec.stderrCap)) return r;
    errW = errWfd.get();
  } else if (spec.stderrMode == ChildOut::ToStdout) {
    errW = outW;
  } else {
    errW = devnull.get();
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, devnull.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, outW, 1);
  posix_spawn_file_actions_adddup2(&fa, errW, 2);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new process group (our job object) and default signal handling: the
  // agent ignores SIGPIPE, which would otherwise carry over into the child.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvS;
  argvS.push_back(spec.program);
  argvS.insert(argvS.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS;
  std::vector<char*> envp;
  char** envArg = environ;
  if (spec.env) {
    envS = *spec.env;
    for (auto& e : envS) envp.push_back(e.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  pid_t pid = -1;
  int rc = posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(), envArg);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  outWfd.reset();
  errWfd.reset();
  devnull.reset();
  if (rc != 0) {
    r.err = sysErr("start " + spec.program, rc);
    return r;
  }
  r.started = true;

  // Wakes the loop when the context is cancelled; deadlines come from the
  // poll time-out.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
  Fd wakeR(wake[0]), wakeW(wake[1]);
  auto reg = ctx.onCancel([w = wakeW.get()] {
    if (w >= 0) {
      char c = 1;
      [[maybe_unused]] auto n = ::write(w, &c, 1);
    }
  });
  Fd pidfd(pidfdOpen(pid));

  bool exited = false, killedGroup = false;
  std::optional<SteadyClock::time_point> drainUntil;
  int status = 0;
  auto killGroup = [&] {
    if (!killedGroup) ::kill(-pid, SIGKILL);
    killedGroup = true;
  };
  auto checkExit = [&] {
    // Look without reaping: while the leader is an unreaped zombie its
    // process group id cannot be reused, so killing the group is safe.
    siginfo_t si;
    std::memset(&si, 0, sizeof si);
    if (::waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid) {
      killGroup();  // what the child left behind ends with it
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      exited = true;
      drainUntil = SteadyClock::now() + spec.drainWait;
      pidfd.reset();
    }
  };

  for (;;) {
    if (!exited) checkExit();
    if (!exited && !r.killed && ctx.done()) {
      r.killed = true;
      killGroup();
    }
    if (r.killed && !drainUntil) {
      // The pipes may stay open in a child that escaped the group; bound
      // the wait from the kill on.
      drainUntil = SteadyClock::now() + spec.drainWait;
    }
    bool pipesOpen = !outR.eof || !errR.eof;
    if (exited && !pipesOpen) break;
    if (exited && drainUntil && SteadyClock::now() >= *drainUntil) break;

    pollfd fds[4];
    int n = 0;
    int iOut = -1, iErr = -1, iPid = -1, iWake = -1;
    if (!outR.eof) fds[iOut = n++] = {outR.fd.get(), POLLIN, 0};
    if (!errR.eof) fds[iErr = n++] = {errR.fd.get(), POLLIN, 0};
    if (!exited && pidfd.get() >= 0) fds[iPid = n++] = {pidfd.get(), POLLIN, 0};
    if (!r.killed && wakeR.get() >= 0) fds[iWake = n++] = {wakeR.get(), POLLIN, 0};
    int timeout = -1;
    if (!exited && pidfd.get() < 0) timeout = 20;  // no pidfd: look for the exit now and then
    auto dl = ctx.deadline();
    if (!r.killed && dl) timeout = timeout < 0 ? msUntil(*dl) : std::min(timeout, msUntil(*dl));
    if (drainUntil) {
      int t = msUntil(*drainUntil);
      timeout = timeout < 0 ? t : std::min(timeout, t);
    }
    if (exited || r.killed) {
      // After the kill the leader's exit is near; look for it often.
      if (!exited) timeout = timeout < 0 ? 20 : std::min(timeout, 20);
    }
    int pr = ::poll(fds, n, timeout);
    if (pr < 0 && errno != EINTR) {
      killGroup();
      r.err = sysErr("poll", errno);
      if (!exited) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
      return r;
    }
    if (pr <= 0) continue;
    if (iOut >= 0 && fds[iOut].revents) outR.readSome();
    if (iErr >= 0 && fds[iErr].revents) errR.readSome();
    if (iWake >= 0 && fds[iWake].revents) {
      char c[16];
      while (::read(wakeR.get(), c, sizeof c) > 0) {
      }
    }
    (void)iPid;  // its readiness only wakes the loop; checkExit looks
  }

  if (r.killed)
    r.exitCode = 1;
  else if (WIFEXITED(status))
    r.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    r.exitCode = 128 + WTERMSIG(status);
  return r;
}

}  // namespace orv::sys

namespace orv::sys {

std::vector<std::string> environList() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string windowsDir() { return {}; }

std::string systemSearchPath(const std::string&) { return "/usr/sbin:/usr/bin:/sbin:/bin"; }

unsigned oemCodePage() { return 0; }

std::optional<std::string> fromCodePage(unsigned, ByteView) { return std::nullopt; }

}  // namespace orv::sys
