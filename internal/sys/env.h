// The process's environment and location.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace orv::sys {

std::optional<std::string> getEnv(const std::string& name);

// Known folders (SHGetKnownFolderPath on Windows, no token, no flags).
// On the host build they answer "not available" (ProgramData: unless a test
// named one through detail::setHostProgramData); the callers then take
// their fallbacks.
enum class KnownFolder { ProgramData, ProgramFiles, System };
Result<std::string> knownFolder(KnownFolder f);

namespace detail {
// Host build only, test seam: the folder knownFolder(ProgramData) answers
// from now on (empty: none). Set before any thread starts; only test
// variants of the program and unit tests call it.
void setHostProgramData(std::string dir);
}  // namespace detail

// The absolute path of the running program file with links resolved; empty
// when either step fails.
std::string selfPath();

// The command-line arguments as UTF-8 (Windows: from the wide command line).
std::vector<std::string> argsUtf8(int argc, char** argv);

// Windows: switches standard output and error to binary mode so that "\n"
// stays "\n". No-op elsewhere.
void setBinaryStdio();

// POSIX: a write to a pipe whose reader is gone fails with EPIPE instead of
// ending the process (the agent logs to standard error, which may be such a
// pipe). Children are started with the default handling again. No-op on
// Windows, which has no such signal.
void ignoreBrokenPipes();

}  // namespace orv::sys
