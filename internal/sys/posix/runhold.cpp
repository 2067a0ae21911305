#include "internal/sys/posix/runhold.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "internal/sys/child.h"

namespace orv::sys {

namespace {
std::atomic<bool> forceSubreaper{false};
}

void setContainment(Containment c) { forceSubreaper = c == Containment::Subreaper; }

namespace hold {

namespace {

constexpr const char* kRunPrefix = "orvik-run-";

// The agent's own cgroup v2 directory ("0::/path" in /proc/self/cgroup, under
// the cgroup2 mount); empty when there is none.
std::string ownCgroupDir() {
  std::ifstream cg("/proc/self/cgroup");
  std::string line, rel;
  while (std::getline(cg, line))
    if (line.rfind("0::", 0) == 0) rel = line.substr(3);
  if (rel.empty() || rel[0] != '/') return {};
  std::ifstream mi("/proc/self/mountinfo");
  while (std::getline(mi, line)) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    size_t sep = 0;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (sep + 1 >= f.size() || f[sep + 1] != "cgroup2" || f.size() < 5) continue;
    const std::string& root = f[3];
    const std::string& mnt = f[4];
    if (mnt.find('\\') != std::string::npos) continue;  // escaped names: not ours to guess
    std::string sub;
    if (root == "/") {
      sub = rel;
    } else if (rel == root || rel.rfind(root + "/", 0) == 0) {
      sub = rel.substr(root.size());
    } else {
      continue;
    }
    if (sub == "/") sub.clear();
    return mnt + sub;
  }
  return {};
}

bool writeFile(const std::string& path, const char* text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t n = std::char_traits<char>::length(text);
  bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
  ::close(fd);
  return ok;
}

// Kills what is in a run cgroup and removes it, waiting up to about two
// seconds for its processes to go.
void endCgroup(const std::string& path) {
  writeFile(path + "/cgroup.kill", "1");
  for (int i = 0; i < 1000; ++i) {
    if (::rmdir(path.c_str()) == 0 || errno != EBUSY) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The run cgroups an agent left behind when it was killed: named by its
// process id, which no longer runs.
void sweepStale(const std::string& base) {
  DIR* d = ::opendir(base.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(kRunPrefix, 0) != 0) continue;
    long pid = std::strtol(name.c_str() + std::char_traits<char>::length(kRunPrefix), nullptr, 10);
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;
    stale.push_back(base + "/" + name);
  }
  ::closedir(d);
  for (const auto& p : stale) endCgroup(p);
}

// The directory run cgroups go under; empty once it has proved unusable.
struct Base {
  std::mutex mu;
  bool looked = false;
  std::string dir;
};
Base& base() {
  static Base b;
  return b;
}

std::atomic<unsigned> serial{0};

struct Children {
  std::mutex mu;
  std::set<pid_t> pids;
};
Children& children() {
  static Children c;
  return c;
}

// The processes whose parent is the agent and that it did not start.
std::vector<pid_t> inherited(const std::set<pid_t>& own) {
  std::vector<pid_t> out;
  pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || own.count(static_cast<pid_t>(pid))) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    std::ifstream f(path);
    std::string stat;
    std::getline(f, stat);
    // "pid (comm) state ppid ...": comm may hold anything, so from its last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == self) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

}  // namespace

RunCgroup RunCgroup::make() {
  RunCgroup cg;
  if (forceSubreaper) return cg;
  auto& b = base();
  std::lock_guard lk(b.mu);
  if (!b.looked) {
    b.looked = true;
    b.dir = ownCgroupDir();
    if (!b.dir.empty()) sweepStale(b.dir);
  }
  if (b.dir.empty()) return cg;
  std::string path = b.dir + "/" + kRunPrefix + std::to_string(::getpid()) + "-" +
                     std::to_string(serial.fetch_add(1));
  if (::mkdir(path.c_str(), 0700) != 0) {
    // No right to make one (or no cgroup v2 there): the subreaper from now on.
    if (errno != EEXIST) b.dir.clear();
    return cg;
  }
  // cgroup.kill came with Linux 5.14; without it a run could not be ended whole.
  if (::access((path + "/cgroup.kill").c_str(), W_OK) != 0) {
    ::rmdir(path.c_str());
    b.dir.clear();
    return cg;
  }
  cg.fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cg.fd_ < 0) {
    ::rmdir(path.c_str());
    return cg;
  }
  cg.path_ = path;
  return cg;
}

RunCgroup::~RunCgroup() { release(); }

RunCgroup::RunCgroup(RunCgroup&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

RunCgroup& RunCgroup::operator=(RunCgroup&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

void RunCgroup::kill() const {
  if (valid()) writeFile(path_ + "/cgroup.kill", "1");
}

void RunCgroup::release() {
  if (!valid()) return;
  ::close(fd_);
  fd_ = -1;
  endCgroup(path_);
}

std::unique_lock<std::mutex> lockChildren() { return std::unique_lock(children().mu); }
void addChild(pid_t pid) { children().pids.insert(pid); }
void dropChild(pid_t pid) { children().pids.erase(pid); }

void becomeSubreaper() {
  static std::once_flag once;
  std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
}

void endInherited() {
  // Killing one hands its own children to the agent in turn; a bounded
  // number of rounds ends a tree of any width.
  for (int round = 0; round < 64; ++round) {
    std::vector<pid_t> found;
    {
      auto lk = lockChildren();
      found = inherited(children().pids);
      for (pid_t p : found) ::kill(p, SIGKILL);
    }
    if (found.empty()) return;
    for (pid_t p : found)
      while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
      }
  }
}

}  // namespace hold
}  // namespace orv::sys
