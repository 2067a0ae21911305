// Running a child program to its end: a given command line, a given
// environment, no input, captured output with a byte cap, and a context
// whose end (cancel or deadline) kills the child together with everything
// it started.
//
// Windows: the child starts suspended in a kill-on-close job object, is
// resumed once inside it, and the job is ended when the child exits, so
// nothing it left behind survives (without a job, a time-out still ends its
// descendants by walking the process list). Posix: the child leads a new
// process group, which stands in for the job and is killed the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace orv::sys {

enum class ChildOut {
  Discard,   // the null device
  Capture,   // kept up to the cap
  ToStdout,  // standard error only: into the same capture as standard output
};

struct ChildSpec {
  // The program file (Windows: lpApplicationName; posix: the file executed).
  std::string program;
  // Arguments after the program name. Windows builds the command line from
  // program and args with the standard quoting rules unless commandLine is
  // set; posix passes program and args as argv.
  std::vector<std::string> args;
  // Windows only: the command line exactly as given (cmd.exe and netsh parse
  // their own command lines). Ignored on posix.
  std::string commandLine;
  // Working directory; empty keeps the agent's.
  std::string dir;
  // "NAME=value" entries; nullopt passes the agent's own environment on.
  std::optional<std::vector<std::string>> env;

  ChildOut stdoutMode = ChildOut::Capture;
  ChildOut stderrMode = ChildOut::Discard;
  size_t stdoutCap = 65536;  // bytes kept; more is read and dropped
  size_t stderrCap = 4096;

  // Once the child has ended (or was killed), how long its output pipes
  // may stay open before the reading stops.
  Duration drainWait = std::chrono::seconds(2);

  // Windows: SW_HIDE in the start-up info and CREATE_NO_WINDOW.
  bool hideWindow = true;
  // Windows: more creation flags (such as CREATE_NEW_PROCESS_GROUP, 0x200).
  uint32_t extraFlags = 0;
};

struct ChildResult {
  // Failure to start the child (nothing ran) or to follow it.
  Error err;
  bool started = false;
  // The exit code. A child killed because the context ended has exit code 1
  // (Windows terminates it with 1; posix reports the same). Posix: a child
  // ended by another signal gives 128 + the signal number.
  int64_t exitCode = -1;
  // The context ended (cancel or deadline) before the child did.
  bool killed = false;
  Bytes out;
  bool outCut = false;  // standard output was longer than stdoutCap
  Bytes errOut;
  bool errCut = false;
  // Windows: whether the child ran inside the job (diagnostics, tests).
  bool inJob = false;

  // err when set; else "exit status N" for a non-zero exit code; else none.
  Error failure() const;
};

// Runs the child to its end. A context that is already done starts nothing
// (err is the context's error).
ChildResult runChild(const Context& ctx, const ChildSpec& spec);

// The agent's own environment as "NAME=value" entries, in its order.
std::vector<std::string> environList();

// The Windows directory (GetSystemWindowsDirectoryW); empty when it cannot
// be read and on posix.
std::string windowsDir();

// The search path of a child that may only use the system's own programs:
// Windows: winDir\System32, winDir, winDir\System32\Wbem and
// winDir\System32\WindowsPowerShell\v1.0 joined with ";"; posix: the
// system binary directories.
std::string systemSearchPath(const std::string& winDir);

// The console's OEM code page; 0 when there is none (posix).
unsigned oemCodePage();
// Text in code page cp as UTF-8; nullopt for code page 0, empty input,
// input over 16 MiB or a failed conversion.
std::optional<std::string> fromCodePage(unsigned cp, ByteView in);

}  // namespace orv::sys
