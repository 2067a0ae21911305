// Starting one local check script: its command by type, the environment it
// may see, and its output turned into UTF-8 text.
#pragma once

#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/sys/child.h"

namespace orv::agent {

// An output sink with a byte limit: keeps what fits, notes that something
// was cut, and always takes the whole write, so a writer never blocks.
class limitBuf {
 public:
  explicit limitBuf(size_t max) : max_(max) {}
  size_t write(ByteView b);
  const Bytes& bytes() const { return buf_; }
  Bytes& bytes() { return buf_; }
  bool over() const { return over_; }
  void setOver() { over_ = true; }
  size_t max() const { return max_; }

 private:
  Bytes buf_;
  size_t max_;
  bool over_ = false;
};

constexpr size_t kLocalOutputMax = 65536;

// The Windows directory, else %SystemRoot%, else C:\Windows.
std::string systemDir();

// The search path limited to the system directories, then the agent's own
// entries of the few names a script may see, in the agent's order.
std::vector<std::string> localEnv(const std::vector<std::string>& agentEnv);

// One command-line part by the standard Windows argument rules.
std::string escapeArg(const std::string& s);

// The child for a checked script (path: its full resolved path).
sys::ChildSpec scriptCmd(const std::string& path);

// The output as UTF-8: unchanged when it is valid UTF-8 (up to its last
// line feed when it was cut), else converted from the OEM code page.
Bytes decodeOutput(ByteView raw, bool cut);

struct ScriptRun {
  Error err;              // failure to run, other than a non-zero exit code
  bool timedOut = false;  // the context's deadline ended the run
};
// Runs the script child to its end and puts its decoded output into out.
ScriptRun runCmd(const Context& ctx, const sys::ChildSpec& spec, limitBuf& out);

}  // namespace orv::agent
