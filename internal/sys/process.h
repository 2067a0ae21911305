// Starting a program without waiting for it: the restart of the agent into
// its program file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orv::sys {

// Starts exe with args (without the program name) and this process's
// standard input, output and error; does not wait. An error when it could
// not be started.
Error startDetached(const std::string& exe, const std::vector<std::string>& args);

// This process's id.
int64_t processId();

// Appends one argument quoted so that the C runtime's parser (and
// CommandLineToArgvW) gives it back unchanged: an empty argument or one with
// white space or a quotation mark is put in quotation marks, with the
// backslashes before a quotation mark doubled. The same rule serves
// CreateProcess's command line and a service's ImagePath.
void appendWindowsArg(std::string& out, std::string_view arg);

// The Windows command line for a program and its arguments, quoted so that
// the C runtime's parser gives the same arguments back. The program name is
// always quoted (it is read up to the next quotation mark, without escapes).
std::string windowsCommandLine(const std::string& exe, const std::vector<std::string>& args);

}  // namespace orv::sys
