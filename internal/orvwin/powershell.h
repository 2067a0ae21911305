// Windows PowerShell as a source of the report: one script per run, its
// standard output as the result. The process itself is started through an
// injected runner, so the argument list, the encoding of the script and the
// decisions over the outcome are the same code on every build and in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/orvwin/platform.h"

namespace orv::win {

// Runs one script: (token, script text) -> standard output.
using PSFunc = std::function<Result<Bytes>(const Context&, const std::string&)>;

inline constexpr size_t kPSOutMax = 1048576;
inline constexpr size_t kPSErrMax = 4096;
// Time left for a child's output to be drained once it has ended.
inline constexpr Duration kPSDrain = std::chrono::seconds(5);

// An output sink with a cap: keeps what fits, remembers that more was
// offered, and always takes the whole write so that the child never sees a
// write failure (and never blocks on a full pipe).
class LimitWriter {
 public:
  explicit LimitWriter(size_t max) : max_(max) {}
  size_t Write(ByteView b);
  const Bytes& buf() const { return buf_; }
  bool over() const { return over_; }

 private:
  Bytes buf_;
  size_t max_;
  bool over_ = false;
};

// The child process a runner starts: exe with args (no program name), empty
// standard input, no window; killed (with its descendants) when the token
// ends; once it has ended, at most drain more for its output pipes.
struct ProcSpec {
  std::string exe;
  std::vector<std::string> args;
  bool noWindow = true;
  Duration drain = kPSDrain;
};
// How the child ended. err is empty after exit code 0; "exit status N" after
// another code; the start failure's text when it never ran.
struct ProcEnd {
  Error err;
};
using ProcRunner =
    std::function<ProcEnd(const Context&, const ProcSpec&, LimitWriter& out, LimitWriter& err)>;

// The runner of this build (the OS layer's child processes).
ProcRunner defaultProcRunner();

// UTF-16, low byte first, no byte order mark; each invalid UTF-8 byte is
// U+FFFD.
Bytes utf16le(std::string_view text);
// The script as -EncodedCommand takes it: base64 of its UTF-16LE form.
std::string encodeCommand(std::string_view script);
// The arguments powershell.exe is started with.
std::vector<std::string> psArgs(std::string_view script);
// The first line of a child's standard error that says something: clipped,
// not empty and not the "#< CLIXML" marker of serialized error records.
std::string firstLine(ByteView b);

// One run of script by the program at exe through run.
Result<Bytes> runPSWith(const Context& ctx, const std::string& script, const std::string& exe,
                        const ProcRunner& run);
// The default PSFunc: powershellPath of the platform, the build's runner.
Result<Bytes> runPS(const Context& ctx, const std::string& script);
// runPS bound to a platform (for its Windows directory).
PSFunc runPSOn(std::shared_ptr<Platform> p);

// PowerShell: the program under the Windows directory, which is the
// environment's SystemRoot, else the system's, else C:\Windows.
std::string powershellPath(Platform& p);
std::string powershellPathFrom(const std::string& systemRoot, Platform& p);
// Whether powershellPath names an existing regular file.
bool hasPowerShell(Platform& p);
// Whether path names an existing regular file.
bool isRegularFile(const std::string& path);

}  // namespace orv::win
