#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/sys/process.h"
#include "internal/sys/posix/runhold.h"

extern char** environ;

namespace orv::sys {

Error startDetached(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> all;
  all.push_back(exe);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // Registered as ours, so that the subreaper's sweep leaves it alone.
  auto registered = hold::lockChildren();
  int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Error::make("start " + exe + ": " + std::strerror(rc));
  hold::addChild(pid);
  return {};
}

int64_t processId() { return ::getpid(); }

}  // namespace orv::sys
