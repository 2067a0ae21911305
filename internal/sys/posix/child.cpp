#include "internal/sys/child.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/sys/childcapture.h"
#include "internal/sys/posix/runhold.h"
#include "internal/sys/posix/unique_fd.h"

extern char** environ;

namespace orv::sys {

namespace {

using Fd = UniqueFd;

Error sysErr(const std::string& what, int e) { return Error::make(what + ": " + std::strerror(e)); }

// One captured pipe: reads everything, keeps what the capture takes.
struct Reader {
  Fd fd;
  Capture into;
  bool eof = true;

  // A few chunks at a time: a child that writes without pause must not keep
  // the loop from its deadline.
  void readSome() {
    uint8_t chunk[16384];
    for (int round = 0; round < 8; ++round) {
      ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n > 0) {
        into.keep(chunk, static_cast<size_t>(n));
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

// The child's standard streams: the null device for input (and any output
// not kept), and a pipe for each captured output.
struct Streams {
  Fd devnull;
  Reader out, err;
  // Our copies of the child's write ends; they go once the child started.
  Fd outW, errW;
  int childOut = -1, childErr = -1;

  void closeChildEnds() {
    outW.reset();
    errW.reset();
    devnull.reset();
  }
};

Error openPipe(Reader& rd, Fd& writeEnd, Capture into) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return sysErr("pipe", errno);
  rd.fd.reset(p[0]);
  writeEnd.reset(p[1]);
  ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | O_NONBLOCK);
  rd.into = into;
  rd.eof = false;
  return {};
}

// Every descriptor is close-on-exec; the spawn's dup2 clears the flag on the
// child's own 0, 1 and 2 only, so concurrent children never inherit each
// other's pipes.
Error openStreams(const ChildSpec& spec, ChildResult& r, Streams& s) {
  s.devnull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!s.devnull) return sysErr("open /dev/null", errno);
  s.childOut = s.devnull.get();
  if (spec.stdoutMode == ChildOut::Capture) {
    if (Error e = openPipe(s.out, s.outW, {&r.out, &r.outCut, spec.stdoutCap})) return e;
    s.childOut = s.outW.get();
  }
  s.childErr = s.devnull.get();
  if (spec.stderrMode == ChildOut::Capture) {
    if (Error e = openPipe(s.err, s.errW, {&r.errOut, &r.errCut, spec.stderrCap})) return e;
    s.childErr = s.errW.get();
  } else if (spec.stderrMode == ChildOut::ToStdout) {
    s.childErr = s.childOut;
  }
  return {};
}

// A NULL-ended array of C strings for exec; the strings live as long as it.
class CStrings {
 public:
  explicit CStrings(std::vector<std::string> s) : s_(std::move(s)) {
    for (auto& a : s_) p_.push_back(a.data());
    p_.push_back(nullptr);
  }
  CStrings(const CStrings&) = delete;
  CStrings& operator=(const CStrings&) = delete;
  char** get() { return p_.data(); }

 private:
  std::vector<std::string> s_;
  std::vector<char*> p_;
};

std::vector<std::string> argvOf(const ChildSpec& spec) {
  std::vector<std::string> argv{spec.program};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  return argv;
}

// What the child needs once it runs: all prepared beforehand, since after
// the clone only system calls may follow (the agent is multi-threaded).
struct ExecPlan {
  const char* file;
  char** argv;
  char** envp;
  int in, out, err;
  int keep;         // a descriptor that stays open across the exec, or -1
  const char* dir;  // or null
  int report;       // where the exec's errno goes when it fails
};

[[noreturn]] void execChild(const ExecPlan& p) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int err = ::setpgid(0, 0) == 0 ? 0 : errno;
  auto place = [&](int from, int to) {
    if (err) return;
    if (from == to ? ::fcntl(to, F_SETFD, 0) != 0 : ::dup2(from, to) < 0) err = errno;
  };
  place(p.in, 0);
  place(p.out, 1);
  place(p.err, 2);
  if (!err && p.keep >= 0 && ::fcntl(p.keep, F_SETFD, 0) != 0) err = errno;
  if (!err && p.dir && ::chdir(p.dir) != 0) err = errno;
  if (!err) {
    ::execve(p.file, p.argv, p.envp);
    err = errno;
  }
  [[maybe_unused]] auto n = ::write(p.report, &err, sizeof err);
  ::_exit(127);
}

struct CloneResult {
  bool cloned = false;  // false: clone3 could not put a child there (errno in err)
  int err = 0;          // when cloned: the exec's errno, 0 when the child runs
};

// Starts the child inside the cgroup from its first instruction on
// (CLONE_INTO_CGROUP), so that not even a fork at once can leave it.
CloneResult cloneIntoCgroup(int cgroupFd, ExecPlan plan, pid_t& pid) {
  int rep[2];
  if (::pipe2(rep, O_CLOEXEC) != 0) return {false, errno};
  plan.report = rep[1];
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  clone_args args;
  std::memset(&args, 0, sizeof args);
  // The parent waits until the child has executed or failed, as vfork.
  args.flags = CLONE_INTO_CGROUP | CLONE_VFORK;
  args.exit_signal = SIGCHLD;
  args.cgroup = static_cast<uint64_t>(cgroupFd);
  long r = ::syscall(SYS_clone3, &args, sizeof args);
  if (r == 0) execChild(plan);
  int e = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(rep[1]);
  Fd readEnd(rep[0]);
  if (r < 0) return {false, e};
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(readEnd.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    while (::waitpid(static_cast<pid_t>(r), nullptr, 0) < 0 && errno == EINTR) {
    }
    return {true, childErr};
  }
  pid = static_cast<pid_t>(r);
  return {true, 0};
}

// Starts the child on the streams in a new process group (our job object)
// with default signal handling: the agent ignores SIGPIPE, which would
// otherwise carry over into the child. It goes into cg when that is valid,
// else the agent takes it in as subreaper (cg is then left invalid). Our
// copies of the child's ends are closed whether or not it started.
Error spawnChild(const ChildSpec& spec, Streams& s, hold::RunCgroup& cg, pid_t& pid) {
  std::string file = spec.program;
  int keep = -1;
  if (spec.programFile >= 0) {
    keep = static_cast<int>(spec.programFile);
    file = "/proc/self/fd/" + std::to_string(keep);
  }
  CStrings argv(argvOf(spec));
  std::optional<CStrings> env;
  if (spec.env) env.emplace(*spec.env);
  char** envp = env ? env->get() : environ;

  auto registered = hold::lockChildren();
  if (cg.valid()) {
    ExecPlan plan{file.c_str(),
                  argv.get(),
                  envp,
                  s.devnull.get(),
                  s.childOut,
                  s.childErr,
                  keep,
                  spec.dir.empty() ? nullptr : spec.dir.c_str(),
                  -1};
    CloneResult c = cloneIntoCgroup(cg.dirFd(), plan, pid);
    if (c.cloned) {
      s.closeChildEnds();
      if (c.err != 0) return sysErr("start " + spec.program, c.err);
      hold::addChild(pid);
      return {};
    }
    cg = hold::RunCgroup();  // no clone3 into a cgroup here: the subreaper
  }
  hold::becomeSubreaper();

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, s.devnull.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, s.childOut, 1);
  posix_spawn_file_actions_adddup2(&fa, s.childErr, 2);
  // A dup2 onto itself clears close-on-exec in the child only.
  if (keep >= 0) posix_spawn_file_actions_adddup2(&fa, keep, keep);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  int rc = posix_spawn(&pid, file.c_str(), &fa, &attr, argv.get(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  s.closeChildEnds();
  if (rc != 0) return sysErr("start " + spec.program, rc);
  hold::addChild(pid);
  return {};
}

// Wakes the follow loop when the context is cancelled (deadlines come from
// the poll time-out). The cancel callback writes to it, so it must outlive
// the callback: the follower's registration is declared after it and is
// dropped first, which waits for a callback in flight.
struct WakePipe {
  Fd r, w;
  WakePipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      r.reset(p[0]);
      w.reset(p[1]);
    }
  }
  void wake() const {
    if (!w) return;
    char c = 1;
    [[maybe_unused]] auto n = ::write(w.get(), &c, 1);
  }
  void drain() const {
    char c[16];
    while (::read(r.get(), c, sizeof c) > 0) {
    }
  }
};

// Lowers timeout (-1: none yet) to ms.
void atMost(int& timeout, int ms) { timeout = timeout < 0 ? ms : std::min(timeout, ms); }

// Follows a started child to its end: reads its output, kills its group when
// the context ends, and reaps it.
class Follower {
 public:
  Follower(const Context& ctx, const ChildSpec& spec, pid_t pid, const hold::RunCgroup& cg,
           ChildResult& r, Streams& s)
      : ctx_(ctx),
        spec_(spec),
        pid_(pid),
        cg_(cg),
        r_(r),
        out_(s.out),
        err_(s.err),
        wake_(std::make_shared<WakePipe>()),
        reg_(ctx.onCancel([w = wake_] { w->wake(); })),
        pidfd_(pidfdOpen(pid)) {}

  // False when following failed (r.err says why); the child is then killed
  // and reaped.
  bool run() {
    for (;;) {
      if (!exited_) checkExit();
      if (!exited_ && !r_.killed && ctx_.done()) {
        r_.killed = true;
        killGroup();
      }
      if (r_.killed && !drainUntil_) {
        // The pipes may stay open in a child that escaped the group; bound
        // the wait from the kill on.
        drainUntil_ = SteadyClock::now() + spec_.drainWait;
      }
      if (finished()) return true;
      if (!waitOnce()) return false;
    }
  }

  int status() const { return status_; }

 private:
  // The group, and everything in the run's cgroup: what left the group
  // or the session.
  void killGroup() {
    if (!killedGroup_) ::kill(-pid_, SIGKILL);
    killedGroup_ = true;
    cg_.kill();
  }

  // Reaps the child; without a cgroup, what it left behind that the agent
  // inherited ends with it.
  void reap() {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    {
      auto lk = hold::lockChildren();
      hold::dropChild(pid_);
    }
    if (!cg_.valid()) hold::endInherited();
  }

  void checkExit() {
    // Look without reaping: while the leader is an unreaped zombie its
    // process group id cannot be reused, so killing the group is safe.
    siginfo_t si;
    std::memset(&si, 0, sizeof si);
    if (::waitid(P_PID, pid_, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_) {
      killGroup();  // what the child left behind ends with it
      reap();
      exited_ = true;
      drainUntil_ = SteadyClock::now() + spec_.drainWait;
      pidfd_.reset();
    }
  }

  bool finished() const {
    if (!exited_) return false;
    bool pipesOpen = !out_.eof || !err_.eof;
    return !pipesOpen || (drainUntil_ && SteadyClock::now() >= *drainUntil_);
  }

  int pollTimeout() const {
    int timeout = -1;
    if (!exited_ && !pidfd_) timeout = 20;  // no pidfd: look for the exit now and then
    auto dl = ctx_.deadline();
    if (!r_.killed && dl) atMost(timeout, msUntil(*dl));
    if (drainUntil_) atMost(timeout, msUntil(*drainUntil_));
    // After the kill the leader's exit is near; look for it often.
    if (r_.killed && !exited_) atMost(timeout, 20);
    return timeout;
  }

  // One wait for output, the exit, the cancel or a time-out.
  bool waitOnce() {
    pollfd fds[4];
    int n = 0;
    int iOut = -1, iErr = -1, iWake = -1;
    if (!out_.eof) fds[iOut = n++] = {out_.fd.get(), POLLIN, 0};
    if (!err_.eof) fds[iErr = n++] = {err_.fd.get(), POLLIN, 0};
    // The pidfd's readiness only wakes the loop; checkExit looks.
    if (!exited_ && pidfd_) fds[n++] = {pidfd_.get(), POLLIN, 0};
    if (!r_.killed && wake_->r) fds[iWake = n++] = {wake_->r.get(), POLLIN, 0};
    int pr = ::poll(fds, n, pollTimeout());
    if (pr < 0 && errno != EINTR) {
      killGroup();
      r_.err = sysErr("poll", errno);
      if (!exited_) reap();
      return false;
    }
    if (pr <= 0) return true;
    if (iOut >= 0 && fds[iOut].revents) out_.readSome();
    if (iErr >= 0 && fds[iErr].revents) err_.readSome();
    if (iWake >= 0 && fds[iWake].revents) wake_->drain();
    return true;
  }

  const Context& ctx_;
  const ChildSpec& spec_;
  const pid_t pid_;
  const hold::RunCgroup& cg_;
  ChildResult& r_;
  Reader& out_;
  Reader& err_;
  std::shared_ptr<const WakePipe> wake_;
  Context::Registration reg_;
  Fd pidfd_;
  bool exited_ = false;
  bool killedGroup_ = false;
  std::optional<SteadyClock::time_point> drainUntil_;
  int status_ = 0;
};

// A child killed because the context ended reports 1, like Windows.
int64_t exitCodeOf(bool killed, int status) {
  if (killed) return 1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildResult runChild(const Context& ctx, const ChildSpec& spec) {
  ChildResult r;
  if (ctx.done()) {
    r.err = ctx.err();
    return r;
  }
  Streams io;
  if ((r.err = openStreams(spec, r, io))) return r;
  // Declared before the follower: it is removed only after the child was reaped.
  auto cg = hold::RunCgroup::make();
  pid_t pid = -1;
  if ((r.err = spawnChild(spec, io, cg, pid))) return r;
  r.started = true;
  r.inJob = cg.valid();
  Follower child(ctx, spec, pid, cg, r, io);
  if (!child.run()) return r;
  r.exitCode = exitCodeOf(r.killed, child.status());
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
