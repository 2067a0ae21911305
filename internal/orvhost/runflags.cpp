#include "internal/orvhost/runflags.h"

#include "internal/sys/env.h"
#include "internal/sys/fs.h"

namespace orv::host {

namespace {

// Appends each --connect value as it is parsed; a bad value is an option error.
OptionSet::ListAdd connectAdder(std::vector<agent::PushTarget>* list) {
  return [list](const std::string& v) -> Error {
    auto t = agent::ParsePushTarget(v);
    if (!t) return t.error();
    list->push_back(std::move(*t));
    return {};
  };
}

}  // namespace

std::string dataDirFrom(const Result<std::string>& knownFolder,
                        const std::optional<std::string>& envProgramData) {
  std::string base;
  if (knownFolder && sys::isAbsPath(*knownFolder))
    base = *knownFolder;
  else if (envProgramData && sys::isAbsPath(*envProgramData))
    base = *envProgramData;
  else
    // The host build has no C: drive; its settings live where services keep state.
    base = sys::pathSeparator() == '\\' ? "C:\\ProgramData" : "/var/lib";
  return sys::joinPath(base, "orvik-agent");
}

const std::string& dataDir() {
  static const std::string dir =
      dataDirFrom(sys::knownFolder(sys::KnownFolder::ProgramData), sys::getEnv("ProgramData"));
  return dir;
}

void PushFlags::registerOn(OptionSet& set) {
  set.addList(
      "connect",
      "connect to the node yourself: token@host[:port] (repeatable, host behind NAT or VPS)",
      connectAdder(&connect));
  set.addBool(&noListen, "no-listen", false, "do not listen (push only, needs --connect)");
}

std::expected<RunFlags, RunFlagsError> parseRunFlags(const std::vector<std::string>& args,
                                                     FILE* out) {
  RunFlags f;
  OptionSet set("run");
  set.setOutput(out);
  set.addInt(&f.port, "port", 6465, "TCP port");
  set.addString(&f.listen, "listen", "", "listen address (default: all)");
  set.addString(&f.dir, "dir", dataDir(), "settings directory");
  set.addString(&f.keys, "keys", "", "allowed keys (default: <dir>/keys)");
  set.addString(&f.hostKey, "hostkey", "", "host key (default: <dir>/hostkey)");
  set.addString(&f.localDir, "local", "", "local check scripts (default: <dir>/local.d)");
  set.addInt(&f.maxConns, "max-conns", 32, "maximum concurrent connections");
  set.addBool(&f.debug, "debug", false, "debug log");
  set.addList("connect",
              "connect to a node yourself: token@host[:port] (repeatable, default port 6466)",
              connectAdder(&f.connect));
  set.addBool(&f.noListen, "no-listen", false,
              "do not listen (push only, needs --connect or <dir>/connect)");
  set.addBool(&f.noTray, "no-tray", false, "Windows service: no icon in the notification area");

  if (Error e = set.parse(args)) return std::unexpected(RunFlagsError{e, true});
  if (!set.rest().empty())
    return std::unexpected(RunFlagsError{
        Error::make(strf("unexpected argument %s", quote(set.rest().front()).c_str())), false});
  if (f.port < 1 || f.port > 65535)
    return std::unexpected(RunFlagsError{Error::make(strf("invalid port %d", f.port)), false});

  // The path defaults follow the final --dir, whatever order the options came in.
  if (f.keys.empty()) f.keys = sys::joinPath(f.dir, "keys");
  if (f.hostKey.empty()) f.hostKey = sys::joinPath(f.dir, "hostkey");
  if (f.localDir.empty()) f.localDir = sys::joinPath(f.dir, "local.d");
  return f;
}

Result<std::vector<agent::PushTarget>> pushTargets(const RunFlags& flags) {
  std::string connectFile = sys::joinPath(flags.dir, "connect");
  auto fromFile = agent::ReadPushFile(connectFile);
  if (!fromFile) return fail(fromFile.error());

  std::vector<agent::PushTarget> all;
  auto add = [&all](const agent::PushTarget& t) {
    for (const auto& o : all)
      if (o == t) return;
    all.push_back(t);
  };
  for (const auto& t : flags.connect) add(t);
  for (const auto& t : *fromFile) add(t);

  if (all.size() > agent::kMaxPushTargets) return fail("more than 8 nodes to connect to");
  if (flags.noListen && all.empty())
    return fail(
        strf("--no-listen needs a node to connect to (--connect or %s)", connectFile.c_str()));
  return all;
}

}  // namespace orv::host
