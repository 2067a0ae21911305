// Where a run's processes are held on Linux (see child.h): a cgroup of its
// own per run, else the agent as child subreaper. Also the list of the
// agent's own children, which the subreaper's sweep spares.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

namespace orv::sys::hold {

// A cgroup of its own for one run, under the agent's cgroup.
class RunCgroup {
 public:
  RunCgroup() = default;
  // Invalid where none can be made (no cgroup v2 with cgroup.kill, no
  // right to make one, or the subreaper forced).
  static RunCgroup make();
  ~RunCgroup();
  RunCgroup(RunCgroup&& o) noexcept;
  RunCgroup& operator=(RunCgroup&& o) noexcept;
  RunCgroup(const RunCgroup&) = delete;
  RunCgroup& operator=(const RunCgroup&) = delete;

  bool valid() const { return fd_ >= 0; }
  // The cgroup directory (for clone3's CLONE_INTO_CGROUP).
  int dirFd() const { return fd_; }
  // Kills every process in it.
  void kill() const;

 private:
  // Kills what is left, waits a little for it to empty and removes it.
  void release();
  int fd_ = -1;
  std::string path_;
};

// Held while a child of the agent starts and is registered, and while the
// sweep looks for inherited processes, so a new child is never mistaken
// for one.
std::unique_lock<std::mutex> lockChildren();
// Under lockChildren.
void addChild(pid_t pid);
void dropChild(pid_t pid);

// Makes the agent the child subreaper (once).
void becomeSubreaper();
// Kills and reaps every process the agent inherited as subreaper.
void endInherited();

}  // namespace orv::sys::hold
