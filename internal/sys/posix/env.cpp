#include "internal/sys/env.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace orv::sys {

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

namespace {
std::string& hostProgramData() {
  static std::string dir;
  return dir;
}
}  // namespace

void detail::setHostProgramData(std::string dir) { hostProgramData() = std::move(dir); }

Result<std::string> knownFolder(KnownFolder f) {
  // There are no known folders here; tests can name one.
  switch (f) {
    case KnownFolder::ProgramData:
      if (!hostProgramData().empty()) return hostProgramData();
      return fail("known folder ProgramData: not available");
    case KnownFolder::ProgramFiles:
      return fail("known folder ProgramFiles: not available");
    case KnownFolder::System:
      return fail("known folder System: not available");
  }
  return fail("known folder: not available");
}

std::string selfPath() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> argsUtf8(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  return out;
}

void setBinaryStdio() {}

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace orv::sys
