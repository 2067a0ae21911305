/*
 * Installs the agent as a Windows service, from the command line or from the package's set-up, and
 * holds the helpers for that. Both entry points end up in the same flag parser and in doInstall,
 * which checks the arguments first and then writes settings, stops the old service, copies the
 * program, stores the service configuration and starts it. What the system provides comes in
 * through InstallEnv, and the InstallArgs are filled from flags and then completed from the
 * installed service's command line. That command line is the link between two installs: putService
 * writes it and parseServiceCmdLine reads it back on the next run.
 */
#include "internal/orvhost/install.h"

#include <orv_build_config.h>

#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/base/options.h"
#include "internal/base/text.h"
#include "internal/orvagent/keys/keysfile.h"
#include "internal/orvagent/shared/hostkey.h"
#include "internal/orvhost/runflags.h"
#include "internal/orvhost/securedir.h"
#include "internal/sys/child.h"
#include "internal/sys/env.h"
#include "internal/sys/fs.h"
#include "internal/sys/outfile.h"
#include "internal/sys/process.h"
#include "internal/sys/security.h"
#include "internal/sys/setup.h"

namespace orv::host {

void say(FILE* f, const std::string& line) {
  std::string l = "orvik-agent: " + line + "\n";
  std::fwrite(l.data(), 1, l.size(), f);
  std::fflush(f);
}

namespace {

// Makes the temporary names in copyFile differ from run to run, so that a file left behind by an
// interrupted copy does not get in the way of the next one.
std::string randomSuffix() { return std::to_string(randomU64()); }

}  // namespace

std::string serviceDescription() {
  return std::string("Answers Kelmar monitoring queries over SSH (port 6465/tcp) - ") +
         ORVIK_PRODUCT_URL;
}

// The system calls are wrapped in functions, so elevation, the service manager and the own path
// are asked for when an install step needs them, while the directories are fixed here.
InstallEnv installEnv(FILE* out, FILE* err) {
  InstallEnv env;
  env.out = out;
  env.err = err;
  env.dataDir = dataDir();
  env.programDir = programDir();
  env.haveServiceManager = sys::haveServiceManager();
  env.elevated = [] { return sys::isElevated(); };
  env.connect = [] { return sys::connectServiceManager(); };
  env.selfPath = [] { return sys::selfPath(); };
  env.installedPackage = [] { return sys::installedPackage(kPackageUpgradeCode); };
  env.prepareDir = [](const std::string& dir, const std::string& sddl,
                      const std::vector<std::string>& entries) {
    return host::prepareDir(dir, sddl, entries, trustedOwner);
  };
  env.runCmdLine = runCmdLine;
  env.startDetached = sys::startVerbatim;
  env.systemDir = sys::systemDir();
  env.clock = sys::systemClock();
  return env;
}

// Checks the key before the port, and returns the key trimmed, in the form addKey later appends as
// a line.
Result<std::string> checkInstallArgs(const std::string& key, int port) {
  std::string k(trimSpace(key));
  if (k.empty()) return fail("--key is missing (public key of the node)");
  // The value becomes a line of the keys file: a line break would smuggle in
  // a second line (a key, or anything else), other control characters have
  // no business in it.
  if (k.find_first_of("\r\n") != std::string::npos)
    return fail(Error::make("exactly one key expected").wrap("--key"));
  // The loop variable is unsigned on purpose: with a signed char, the bytes of a UTF-8 comment
  // (0x80 and up) would be negative, fall below 0x20 and be refused. A tab is let through because
  // it can separate fields.
  for (unsigned char c : k)
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return fail(Error::make("control character in key").wrap("--key"));
  auto parsed = agent::parseKeys(asBytes(k), true);
  if (parsed.err) return fail(parsed.err.wrap("--key"));
  // Also catches a value from which the parser got no entry at all, not just one with several.
  if (parsed.entries.size() != 1)
    return fail(Error::make("exactly one key expected").wrap("--key"));
  if (port < 1 || port > 65535) return fail(strf("invalid port %d", port));
  return k;
}

// Gives addKey a form to compare by: options before the key and the comment after it drop out, so
// the same key under another comment is recognised.
std::string keyBlob(std::string_view line) {
  std::string_view t = trimSpace(line);
  // A commented-out key is no key.
  if (t.empty() || t.front() == '#') return {};
  auto f = spaceFields(t);
  // Takes the first field that looks like a key type, together with the field after it. For
  // "no-pty ssh-ed25519 AAAA bob" that is i = 1 and the result is "ssh-ed25519 AAAA". The bound i
  // + 1 means a type with no data after it gives an empty result.
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i].starts_with("ssh-") || f[i].starts_with("ecdsa-") || f[i].starts_with("sk-"))
      return std::string(f[i]) + " " + std::string(f[i + 1]);
  }
  return {};
}

// Reads the whole file, looks for the key, and rewrites the file with the key as its last line if
// it was not found. A missing file counts as empty; any other read error ends the call, since
// going on would replace existing keys with just the new one.
Result<bool> addKey(const std::string& path, const std::string& key, FILE* out) {
  std::string content;
  auto data = sys::readFile(path);
  if (data)
    content = std::string(asText(*data));
  else if (!sys::isNotExist(data.error()))
    return fail(data.error());
  // Files edited on Windows may have CRLF line ends; without the CR the lines compare cleanly, and
  // the rewritten file has plain LF ends. When the key is already there, the file itself stays as
  // it was.
  std::erase(content, '\r');

  // Only a line that is a usable key counts: a broken line that happens to
  // carry the same key data would leave the node locked out.
  std::string want = keyBlob(key);
  LineWalker lines(content);
  for (std::string_view line; !want.empty() && lines.next(line);)
    if (keyBlob(line) == want && agent::parseKeyLine(trimSpace(line))) return false;

  while (!content.empty() && content.back() == '\n') content.pop_back();
  // With the trailing line breaks gone, exactly one is put back: "a\n\n" becomes "a\n" plus the
  // key. Without it the key would be glued to a last line that had no line end.
  if (!content.empty()) content += '\n';
  content += key + "\n";
  // Lines that were already broken do not stop the install: the result is parsed to warn about
  // them, and then written with those lines kept.
  auto parsed = agent::parseKeys(asBytes(content), true);
  if (parsed.err)
    say(out,
        strf("WARNING: %s contains invalid lines: %s", path.c_str(), parsed.err.text().c_str()));
  if (Error e = agent::WriteKeysFile(path, asBytes(content))) return fail(e);
  return true;
}

// Merges the new targets into the ones on file. If the merge fails, nothing is written and the
// file keeps its content.
Error writePushTargets(const std::string& path, const std::vector<agent::PushTarget>& targets,
                       FILE* out) {
  // A re-run without --connect leaves the file alone, so recorded targets stay.
  if (targets.empty()) return {};
  auto existing = agent::ReadPushFile(path);
  std::vector<agent::PushTarget> list;
  if (existing)
    list = std::move(*existing);
  else
    say(out, "WARNING: " + existing.error().text() + " - file replaced");
  auto merged = agent::AddPushTargets(std::move(list), targets);
  if (!merged) return merged.error().wrap("--connect");
  if (Error e = agent::WritePushFile(path, *merged)) return e;
  for (const auto& t : targets) say(out, "connects to node " + t.Addr + " (push, " + path + ")");
  return {};
}

// Writes the complete content under a temporary name and then renames it to dst, so that a failure
// while writing leaves the old dst untouched. The temporary file sits in the same directory
// because a rename does not work reliably across volumes.
Error copyFile(const std::string& src, const std::string& dst, uint32_t mode) {
  auto data = sys::readFile(src);
  if (!data) return data.error();
  std::string dir = sys::dirName(dst);
  std::string tmp = sys::joinPath(dir, ".orvik-agent.new-" + randomSuffix());
  auto f = sys::OutFile::create(tmp);
  if (!f) return f.error();
  // Cleans up after a failed step and hands the error through, so that each caller can return it
  // in one line. The file is closed before it is removed, since Windows does not normally delete a
  // file that is still open.
  auto discard = [&](Error e) {
    if (f->open()) (void)f->close();
    (void)sys::removeFile(tmp);
    return e;
  };
  if (Error e = f->write(*data)) return discard(e);
  if (Error e = f->setMode(mode)) return discard(e);
  // The data must be on disk before the rename gives it the final name; otherwise a power loss
  // could leave dst pointing at an incomplete file.
  if (Error e = f->sync()) return discard(e);
  if (Error e = f->close()) return discard(e);
  // The plain rename is the normal way and ends the copy here. The error is kept in e, because the
  // fallback below reports it if it cannot even begin.
  Error e = sys::renameFile(tmp, dst);
  if (!e) return {};
  // A program file still held by the process that just stopped cannot be
  // replaced, but it can be renamed: move it aside, put the new one in its
  // place, and put it back if that fails too.
  auto st = sys::statNoFollow(dst);
  // Moving aside helps only when there is a dst in the way. If there is none, the rename failed
  // for another reason and that first error is returned.
  if (!st || !st->exists) return discard(e);
  std::string aside = sys::joinPath(dir, ".orvik-agent.old-" + randomSuffix());
  // Here dst is still in its place, so the first error is returned rather than the one from this
  // attempt.
  if (sys::renameFile(dst, aside)) return discard(e);
  if (Error e2 = sys::renameFile(tmp, dst)) {
    (void)sys::renameFile(aside, dst);
    return discard(e2);
  }
  // It may still be in use; then it goes with the program directory.
  (void)sys::removeFile(aside);
  return {};
}

// The folder Windows reports goes first, then the environment variable, then the fixed path. An
// empty string counts as no answer: with a failed lookup and ProgramFiles set to "D:\Apps", the
// result is orvik-agent under D:\Apps.
std::string programDirFrom(const Result<std::string>& knownFolder,
                           const std::optional<std::string>& envProgramFiles) {
  std::string base;
  if (knownFolder && !knownFolder->empty())
    base = *knownFolder;
  else if (envProgramFiles && !envProgramFiles->empty())
    base = *envProgramFiles;
  else
    base = "C:\\Program Files";
  return sys::joinPath(base, "orvik-agent");
}

std::string programDir() {
  return programDirFrom(sys::knownFolder(sys::KnownFolder::ProgramFiles),
                        sys::getEnv("ProgramFiles"));
}

// Joins the parts with single blanks. putService stores the result as the service's command line,
// and parseServiceCmdLine has to be able to take it apart again.
std::string binaryPath(const std::string& program, const std::vector<std::string>& args) {
  // The program is quoted as an argument: only where it must be.
  std::string out;
  sys::appendWindowsArg(out, program);
  for (const auto& a : args) {
    out += ' ';
    sys::appendWindowsArg(out, a);
  }
  return out;
}

// Polls the service until it reports the wanted state. A failing query ends the wait at once. The
// time is measured on the steady clock, so setting the system time does not shorten or stretch it.
Error waitState(sys::Service& s, uint32_t wanted, Duration timeout, const InstallEnv& env) {
  auto deadline = env.clock->steady() + timeout;
  uint32_t last = 0;
  for (;;) {
    auto st = s.query();
    if (!st) return st.error();
    last = st->state;
    if (last == wanted) return {};
    // A service that has stopped while it should be coming up will not reach running by waiting,
    // so its exit codes are reported right away instead of a timeout.
    if (wanted == sys::kServiceRunning && last == sys::kServiceStopped)
      return Error::make(
          strf("service stopped (exit code %u/%u)", st->win32ExitCode, st->serviceExitCode));
    // Tested after the query, so the state is looked at once even with a zero timeout. The wait
    // can last about one poll interval longer than asked: with 20 s and a poll of 300 ms, the last
    // look comes shortly after 20 s.
    if (env.clock->steady() >= deadline) break;
    (void)env.clock->sleep(env.poll, Context::background());
  }
  return Error::make(strf("timeout (state %u)", last));
}

// Returns without error only once the service reports stopped, which is what lets the program file
// be replaced afterwards.
Error stopService(sys::Service& s, const InstallEnv& env) {
  auto st = s.query();
  if (!st) return st.error();
  if (st->state == sys::kServiceStopped) return {};
  // A service already on its way down gets no second stop request; it is just waited for.
  if (st->state != sys::kServiceStopPending) {
    if (Error e = s.stop()) return e;
  }
  return waitState(s, sys::kServiceStopped, env.stopTimeout, env);
}

// Names netsh by its full path, so that the search path has no say in which program runs.
std::string netshPath(const std::string& systemDir) {
  return sys::joinPath(systemDir.empty() ? "C:\\Windows\\System32" : systemDir, "netsh.exe");
}

// The values are put between quotes as they are, without escaping, so a program path must not
// contain a quote; setFirewall checks that. The delete line goes by the rule name alone, so it
// also removes a rule made for another port.
std::pair<std::string, std::string> firewallCmdLines(const std::string& netsh,
                                                     const std::string& program, int port) {
  std::string q = "\"" + netsh + "\"";
  std::string del = q + " advfirewall firewall delete rule name=\"" + kFirewallRule + "\"";
  std::string add = q + " advfirewall firewall add rule name=\"" + kFirewallRule +
                    "\" dir=in action=allow protocol=TCP localport=" + std::to_string(port) +
                    " program=\"" + program +
                    "\" enable=yes profile=any description=\"Orvik-Agent (Kelmar)\"";
  return {del, add};
}

CmdOutput runCmdLine(const std::string& program, const std::string& cmdLine) {
  sys::ChildSpec spec;
  spec.program = program;
  spec.commandLine = cmdLine;
  spec.stdoutMode = sys::ChildOut::Capture;
  // Both streams land in one text because setFirewall shows the output as the explanation of a
  // failure, whichever stream netsh used for it.
  spec.stderrMode = sys::ChildOut::ToStdout;
  spec.hideWindow = true;
  // netsh answers within seconds; a hung one must not hold install forever.
  Context ctx = Context::background().withTimeout(std::chrono::seconds(60));
  sys::ChildResult r = sys::runChild(ctx, spec);
  return CmdOutput{std::string(asText(r.out)), r.failure()};
}

// Deletes the rule before adding it, because netsh adds a second rule of the same name instead of
// replacing the first. After a change from port 6465 to 7000, just the rule for 7000 is left. The
// result of the delete is ignored: on a first install there is no rule to delete, and netsh
// reports that as a failure.
Error setFirewall(const std::string& program, int port, const InstallEnv& env) {
  if (program.find('"') != std::string::npos) return Error::make("path contains quotes");
  std::string netsh = netshPath(env.systemDir);
  auto [del, add] = firewallCmdLines(netsh, program, port);
  (void)env.runCmdLine(netsh, del);
  CmdOutput r = env.runCmdLine(netsh, add);
  if (r.err) return Error::make("netsh: " + r.err.text() + ": " + std::string(trimSpace(r.out)));
  return {};
}

// Skips the program, then sorts the remaining words into known flags and the rest. From
// "C:\Program Files\orvik-agent\orvik-agent.exe" in quotes, followed by run --port 7000
// --no-listen -v, come port 7000, noListen set and "-v" in other.
ServiceSettings parseServiceCmdLine(const std::string& cmdLine) {
  // The program file, quoted when it holds a blank, then arguments that
  // need no quotes: the command line install writes.
  std::string_view rest = trimSpace(cmdLine);
  if (rest.starts_with('"')) {
    size_t end = rest.find('"', 1);
    // A quote that is not closed leaves no arguments, so nothing is taken over from such a line.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  } else {
    size_t end = rest.find_first_of(" \t");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  auto words = spaceFields(rest);
  ServiceSettings s;
  auto isFalse = [](std::string_view v) {
    return v == "false" || v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "False";
  };
  // The leading "run" is the command and not a setting, so it is skipped; anywhere else the word
  // ends up in other.
  for (size_t i = words.empty() || words[0] != "run" ? 0 : 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    std::string_view name = w;
    while (name.starts_with('-')) name.remove_prefix(1);
    std::optional<std::string_view> value;
    // Splits the form --port=7000 into name and value. In the form --port 7000, value stays unset
    // here and is fetched below.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (w.starts_with('-') && name == "port") {
      // Advancing i consumes the number, which would otherwise be listed in other as an unknown
      // argument.
      if (!value && i + 1 < words.size()) value = words[++i];
      auto p = parseDecimalInt(value.value_or(""));
      // A value that is no number or lies outside 1 to 65535 is not taken, so keepInstalled cannot
      // bring in a port that the argument check would have refused.
      if (p && *p >= 1 && *p <= 65535) s.port = *p;
    } else if (w.starts_with('-') && name == "no-listen") {
      // The bare flag means true, and a value counts only after "=". With "--no-listen false" the
      // flag is therefore set and "false" goes to other. If a flag appears twice, the last one
      // decides.
      s.noListen = !value || !isFalse(*value);
    } else if (w.starts_with('-') && name == "no-tray") {
      s.noTray = !value || !isFalse(*value);
    } else {
      s.other.emplace_back(w);
    }
  }
  return s;
}

// A flag named on the command line wins over the installed service, even when it names the
// default. With 7000 installed, a re-run without --port changes a.port from 6465 to 7000, while an
// explicit --port 6465 stays. An empty command line, as on a first install, changes nothing.
void keepInstalled(InstallArgs& a, const std::string& cmdLine, FILE* out) {
  if (trimSpace(cmdLine).empty()) return;
  ServiceSettings s = parseServiceCmdLine(cmdLine);
  if (!a.portGiven && s.port && *s.port != a.port) {
    a.port = *s.port;
    say(out, strf("kept port %d of the installed service (--port changes it)", a.port));
  }
  if (!a.noListenGiven && s.noListen && !a.noListen) {
    a.noListen = true;
    say(out, "kept push only of the installed service (--no-listen=false listens again)");
  }
  if (!a.noTrayGiven && s.noTray && !a.noTray) {
    a.noTray = true;
    say(out, "kept --no-tray of the installed service (--no-tray=false shows the icon again)");
  }
  if (!s.other.empty()) {
    std::string other;
    for (const auto& o : s.other) other += (other.empty() ? "" : " ") + o;
    say(out, "WARNING: the installed service's command line also held \"" + other +
                 "\": not kept (the service gets only --port, --no-listen and --no-tray)");
  }
}

namespace {

// The key to add, once the arguments and the system allow an install.
// Empty for a package set-up without a key over a keys file.
Result<std::string> checkInstall(const InstallArgs& a, const InstallEnv& env,
                                 const std::string& connectPath) {
  Result<std::string> key = std::string();
  auto keys = sys::statNoFollow(sys::joinPath(env.dataDir, "keys"));
  // This case skips checkInstallArgs, which would refuse the empty key, so the port range has to
  // be checked here separately. The empty key returned tells writeSettings to leave the keys file
  // as it is.
  if (a.package && trimSpace(a.key).empty() && keys && keys->exists) {
    if (a.port < 1 || a.port > 65535) return fail(strf("invalid port %d", a.port));
  } else {
    key = checkInstallArgs(a.key, a.port);
    if (!key) return key;
  }
  // An agent that neither listens nor connects could not be reached at all. Targets recorded by an
  // earlier install are enough; a file that cannot be read counts as having none.
  if (a.noListen && a.connect.empty()) {
    auto have = agent::ReadPushFile(connectPath);
    if (!have || have->empty()) return fail("--no-listen needs --connect token@node[:port]");
  }
  if (!env.haveServiceManager)
    return fail("install needs Windows: there is no service manager in this build");
  // The last check before doInstall begins to change the system, so a refusal up to here leaves
  // everything as it was.
  if (!env.elevated()) return fail("please run as Administrator");
  return key;
}

// The secured directories, the node's key and the push targets.
Error writeSettings(const InstallArgs& a, InstallEnv& env, const std::string& key,
                    const std::string& connectPath) {
  // The directories come first: the keys, the push targets and the program file are written into
  // them afterwards and should land in directories that already have their access rules.
  if (Error e = env.prepareDir(env.dataDir, kSddlSettingsInstall, kSettingsEntries)) return e;
  if (Error e = env.prepareDir(env.programDir, kSddlProgramInstall, {})) return e;
  if (Error e = sys::mkdirAll(sys::joinPath(env.dataDir, "local.d"), 0700)) return e;

  std::string keysPath = sys::joinPath(env.dataDir, "keys");
  if (key.empty()) {
    say(env.out, "no key given: the keys in " + keysPath + " stay");
    return writePushTargets(connectPath, a.connect, env.out);
  }
  auto added = addKey(keysPath, key, env.out);
  if (!added) return added.error();
  say(env.out, (*added ? "key added to " : "key already in ") + keysPath);
  return writePushTargets(connectPath, a.connect, env.out);
}

// The service already installed (null when there is none), stopped so that
// its program file can be replaced.
Result<std::unique_ptr<sys::Service>> stopInstalled(sys::ServiceManager& mgr,
                                                    const InstallEnv& env) {
  std::unique_ptr<sys::Service> svc;
  // If the service cannot be opened, svc stays null, and putService takes that as the sign to
  // create it.
  if (auto s = mgr.open(kServiceName)) {
    svc = std::move(*s);
    if (Error e = stopService(*svc, env)) return fail(e.wrap("stop running service"));
  }
  return svc;
}

// The program file in the program directory: a copy of the running one,
// unless that is it already.
Result<std::string> installProgram(const InstallEnv& env) {
  std::string programFile = sys::joinPath(env.programDir, kProgramFileName);
  std::string self = env.selfPath();
  if (self.empty()) return fail("copy program: the running program file is not known");
  // The running program may already be the one in the program directory, as when install is
  // repeated from there; copying it over itself is then left out.
  auto same = sys::sameFile(self, programFile);
  if (!same) return fail(same.error().wrap("copy program"));
  if (!*same) {
    if (Error e = copyFile(self, programFile, 0755)) return fail(e.wrap("copy program"));
  }
  say(env.out, "program installed: " + programFile);
  return programFile;
}

// Creates the service, or updates the one installed: what it has set
// stays where ours does not replace it.
Error putService(sys::ServiceManager& mgr, std::unique_ptr<sys::Service>& svc, const InstallArgs& a,
                 const std::string& programFile) {
  // The port is written even when it is the default, so that the next install finds it in the
  // command line. An example is run --port 7000 --no-tray.
  std::vector<std::string> runArgs = {"run", "--port", std::to_string(a.port)};
  if (a.noListen) runArgs.push_back("--no-listen");
  if (a.noTray) runArgs.push_back("--no-tray");
  sys::ServiceConfig want;
  if (svc) {
    auto c = svc->config();
    if (!c) return c.error().wrap("service config");
    // Starting from the installed configuration keeps the fields that are not assigned below. For
    // a new service, want starts with its defaults.
    want = *c;
  }
  want.serviceType = sys::kServiceWin32OwnProcess;
  want.startType = sys::kServiceAutoStart;
  want.errorControl = sys::kServiceErrorNormal;
  want.binaryPath = binaryPath(programFile, runArgs);
  want.account = "LocalSystem";
  want.displayName = kServiceDisplayName;
  want.description = serviceDescription();
  if (svc) {
    if (Error e = svc->setConfig(want)) return e.wrap("update service");
    return {};
  }
  auto s = mgr.create(kServiceName, want);
  if (!s) return s.error().wrap("create service");
  // Handed back through the reference, so that after success svc is set in both cases and
  // doInstall can use it for the recovery actions and the start.
  svc = std::move(*s);
  return {};
}

// Restarts after a crash or an update; an install without them only warns.
void setRestarts(sys::Service& svc, const InstallEnv& env) {
  // Windows takes the actions in order, one per failure, and repeats the last one when there are
  // more failures than entries.
  std::vector<sys::RecoveryAction> restarts = {
      {sys::kScActionRestart, 2000}, {sys::kScActionRestart, 5000}, {sys::kScActionRestart, 30000}};
  if (Error e = svc.setRecovery(86400, restarts))
    say(env.out,
        "WARNING: recovery actions not set (no automatic restart after an update): " + e.text());
  // By default Windows runs the recovery actions only when the process ends without reporting that
  // it stopped. The flag extends them to a service that reports a stop with an error code.
  if (Error e = svc.setFailureActionsFlag(true))
    say(env.out, "WARNING: recovery on errors not set: " + e.text());
}

// The firewall rule for the port; an agent that does not listen needs none,
// so an old one goes. A rule that cannot be made only warns.
void openFirewall(const InstallArgs& a, const std::string& programFile, const InstallEnv& env) {
  if (a.noListen) {
    // Just the delete line is run, and the port plays no part in it. Its result is ignored,
    // because there may be no rule to remove.
    std::string netsh = netshPath(env.systemDir);
    (void)env.runCmdLine(netsh, firewallCmdLines(netsh, programFile, a.port).first);
  } else if (Error e = setFirewall(programFile, a.port, env)) {
    say(env.out, strf("WARNING: firewall rule not created - allow %d/tcp yourself: %s", a.port,
                      e.text().c_str()));
  } else {
    say(env.out, strf("firewall rule %s: %d/tcp allowed for %s", quote(kFirewallRule).c_str(),
                      a.port, kProgramFileName));
  }
}

Error startInstalled(sys::Service& svc, const InstallEnv& env) {
  if (Error e = svc.start()) return e.wrap("start service");
  // A successful start call means the start was accepted, not that the agent is up, so the running
  // state is waited for. The log path is added to the error because the agent's own reason is more
  // likely to be found there.
  if (Error e = waitState(svc, sys::kServiceRunning, env.startTimeout, env))
    return e.wrapAs("start service: " + e.text() + " (see " +
                    sys::joinPath(env.dataDir, "agent.log") + ")");
  return {};
}

// What the node's operator needs next: how the agent is reached and the
// fingerprint to compare.
void reportInstalled(const InstallArgs& a, FILE* out, const std::string& fingerprint) {
  // The package's service starts once the set-up has ended.
  const char* state = a.package ? "set up, Windows Installer starts it" : "started";
  if (a.noListen)
    say(out, strf("service %s %s (push only, not listening)", kServiceName, state));
  else
    say(out, strf("service %s %s (port %d/tcp)", kServiceName, state, a.port));
  std::fputs("\n", out);
  say(out, "host key fingerprint (compare it in Kelmar):");
  // Written without the usual prefix, so that the fingerprint stands alone on its line for
  // comparing.
  std::string fp = "  " + fingerprint + "\n";
  std::fwrite(fp.data(), 1, fp.size(), out);
  std::fflush(out);
}

}  // namespace

// Takes the arguments by value, because keepInstalled changes them. The first error ends the run
// and steps already done are not undone; a later run finds the key present and the service
// installed, and goes on from there.
Error doInstall(InstallArgs a, InstallEnv& env) {
  std::string connectPath = sys::joinPath(env.dataDir, "connect");
  auto key = checkInstall(a, env, connectPath);
  if (!key) return key.error();
  if (Error e = writeSettings(a, env, *key, connectPath)) return e;

  auto mgr = env.connect();
  if (!mgr) return mgr.error().wrap("service manager");
  auto svc = stopInstalled(**mgr, env);
  if (!svc) return svc.error();
  std::string installed = a.installedCmdLine;
  // A service found by a plain install is asked for its own command line. In the package's case
  // the service already carries what the package wrote, so the command line handed in is used.
  if (!a.package && *svc) {
    if (auto c = (*svc)->config()) installed = c->binaryPath;
  }
  // Has to come before putService, which overwrites the old command line, and before openFirewall,
  // which needs the final port.
  keepInstalled(a, installed, env.out);
  auto programFile = installProgram(env);
  if (!programFile) return programFile.error();
  // Loaded here and not left to the service, so that the fingerprint can be shown at the end, even
  // for the package, whose service is not running yet.
  auto hostKey = agent::LoadOrCreateHostKey(sys::joinPath(env.dataDir, "hostkey"));
  if (!hostKey) return hostKey.error();
  if (Error e = putService(**mgr, *svc, a, *programFile)) return e;
  setRestarts(**svc, env);
  openFirewall(a, *programFile, env);

  if (!a.package) {
    if (Error e = startInstalled(**svc, env)) return e;
  }
  reportInstalled(a, env.out, hostKey->publicKey().fingerprint());
  return {};
}

namespace {

// 0, or 2 once the parser has printed why.
int parseInstallArgs(const std::vector<std::string>& args, FILE* err, InstallArgs& a) {
  PushFlags push;
  OptionSet set("install");
  set.setOutput(err);
  set.addString(&a.key, "key", "", "public key of the node (\"ssh-ed25519 AAAA... comment\")");
  set.addInt(&a.port, "port", 6465, "TCP port");
  push.registerOn(set);
  set.addBool(&a.noTray, "no-tray", false, "no icon in the notification area");
  if (set.parse(args)) return 2;
  a.connect = push.connect;
  a.noListen = push.noListen;
  // Comparing with the default would not do: --port 6465 and no --port give the same number, but
  // keepInstalled must treat them differently.
  a.portGiven = set.given("port");
  a.noListenGiven = set.given("no-listen");
  a.noTrayGiven = set.given("no-tray");
  return 0;
}

int runInstall(const InstallArgs& a, InstallEnv& env) {
  if (Error e = doInstall(a, env)) {
    std::string l = "orvik-agent: ERROR: " + e.text() + "\n";
    std::fwrite(l.data(), 1, l.size(), env.err);
    std::fflush(env.err);
    return 1;
  }
  return 0;
}

}  // namespace

int install(const std::vector<std::string>& args, InstallEnv& env) {
  InstallArgs a;
  if (int rc = parseInstallArgs(args, env.err, a)) return rc;
  return runInstall(a, env);
}

// Translates the properties into flags, parses them, and runs the same install with package set.
int msiInstall(const std::vector<std::string>& args, InstallEnv& env) {
  // The properties become the flags of install, so that values are read
  // and refused with the same rules and texts.
  std::vector<std::string> flags;
  std::string installed;
  for (const auto& arg : args) {
    // Split at the first "=", so that further ones stay in the value: a key whose base64 data ends
    // in "==" arrives whole.
    size_t eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    std::string v = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (eq == std::string::npos) {
      say(env.err, "ERROR: msi-install: NAME=value expected: " + arg);
      return 2;
    } else if (name == "KEY") {
      // A property left blank adds no flag. For the port and the switches this keeps the Given
      // fields false, so the installed service's settings are taken over; a blank KEY falls back
      // to the existing keys file.
      if (!trimSpace(v).empty()) flags.insert(flags.end(), {"--key", v});
    } else if (name == "PORT") {
      if (!trimSpace(v).empty()) flags.insert(flags.end(), {"--port", std::string(trimSpace(v))});
    } else if (name == "CONNECT") {
      // The list may be separated by commas, semicolons or blanks: "t1@a;t2@b, t3@c" becomes three
      // --connect flags.
      std::replace_if(
          v.begin(), v.end(), [](char c) { return c == ',' || c == ';'; }, ' ');
      for (auto t : spaceFields(v)) flags.insert(flags.end(), {"--connect", std::string(t)});
    } else if (name == "NOLISTEN" || name == "NOTRAY") {
      if (!trimSpace(v).empty())
        flags.push_back((name == "NOLISTEN" ? "--no-listen=" : "--no-tray=") +
                        std::string(trimSpace(v)));
    } else if (name == "INSTALLED") {
      installed = v;
    } else {
      say(env.err, "ERROR: msi-install: unknown property " + name);
      return 2;
    }
  }
  InstallArgs a;
  if (int rc = parseInstallArgs(flags, env.err, a)) return rc;
  a.package = true;
  // The service's command line as the package's custom action found it
  // before the older package went (cmd/orvik-msi); the older package's
  // removal is over now.
  std::string marker = sys::joinPath(env.programDir, "package-upgrade");
  // A command line found in the marker file takes precedence over the INSTALLED property; a
  // missing or blank marker leaves the property's value in force.
  if (auto m = sys::readFile(marker); m && !trimSpace(asText(*m)).empty())
    installed = std::string(trimSpace(asText(*m)));
  a.installedCmdLine = installed;
  // The exit status is held back so that the marker can be removed after success and failure
  // alike; a marker left lying would feed an old command line to a later set-up.
  int rc = runInstall(a, env);
  (void)sys::removeFile(marker);
  return rc;
}

int install(const std::vector<std::string>& args, FILE* out, FILE* err) {
  InstallEnv env = installEnv(out, err);
  return install(args, env);
}

}  // namespace orv::host
