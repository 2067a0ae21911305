// Starting a program without waiting for it: the restart of the agent into
// its program file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace orv::sys {

// Starts exe with args (without the program name) and this process's
// standard input, output and error; does not wait. An error when it could
// not be started.
Error startDetached(const std::string& exe, const std::vector<std::string>& args);

// This process's id.
int64_t processId();

// The Windows command line for a program and its arguments, quoted so that
// the C runtime's parser gives the same arguments back.
std::string windowsCommandLine(const std::string& exe, const std::vector<std::string>& args);

}  // namespace orv::sys
