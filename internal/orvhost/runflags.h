// The options of `run` and the push target list they lead to.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/options.h"
#include "internal/orvagent/push/pushtarget.h"

namespace orv::host {

struct RunFlags {
  int port = 6465;
  std::string listen;
  std::string dir;       // default: dataDir()
  std::string keys;      // default: <dir>\keys
  std::string hostKey;   // default: <dir>\hostkey
  std::string localDir;  // default: <dir>\local.d
  int maxConns = 32;
  bool debug = false;
  std::vector<agent::PushTarget> connect;
  bool noListen = false;
  bool noTray = false;
};

// Parses the run options. The parser's own messages (unknown option, bad
// value, help) and the option list go to out (nullptr discards them); the
// two checks after parsing return "unexpected argument %q" and
// "invalid port %d" without printing. A help request (-h, --help) is the
// error OptionSet::errHelp().
struct RunFlagsError {
  Error err;
  bool printed = false;  // already written to out by the parser
};
std::expected<RunFlags, RunFlagsError> parseRunFlags(const std::vector<std::string>& args,
                                                     FILE* out);

// The targets to serve: --connect values, then <dir>\connect, duplicates
// dropped, at most 8; --no-listen needs one.
Result<std::vector<agent::PushTarget>> pushTargets(const RunFlags& flags);

// The default settings directory, computed once at start.
const std::string& dataDir();

// dataDir's rule on given inputs: the known folder if it is an absolute
// path, else the ProgramData variable if it is one, else the platform's
// fallback; then "orvik-agent" appended.
std::string dataDirFrom(const Result<std::string>& knownFolder,
                        const std::optional<std::string>& envProgramData);

// The push options the install command registers: --connect (repeatable,
// each value checked as it is parsed) and --no-listen.
struct PushFlags {
  std::vector<agent::PushTarget> connect;
  bool noListen = false;
  void registerOn(OptionSet& set);
};

}  // namespace orv::host
