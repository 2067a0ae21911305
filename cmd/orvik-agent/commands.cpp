#include "cmd/orvik-agent/commands.h"

#include "cmd/orvik-agent/agent.h"
#include "cmd/orvik-agent/buildinfo.h"
#include "cmd/orvik-agent/hosting.h"
#include "internal/base/options.h"
#include "internal/orvagent/shared/hostkey.h"
#include "internal/orvhost/install.h"
#include "internal/orvhost/runflags.h"
#include "internal/orvhost/tray.h"
#include "internal/orvhost/uninstall.h"
#include "internal/sys/env.h"
#include "internal/sys/fs.h"

namespace orv::cmd {

namespace {

// Descriptions after a run of blanks start at the 49th character of their line.
std::string entry(const std::string& left, const std::string& desc) {
  std::string l = left;
  if (l.size() < 48) l.resize(48, ' ');
  return l + desc + "\n";
}

void write(FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

const std::string& usageText() {
  static const std::string text =
      "usage: orvik-agent <command>\n"
      "  install --key \"<public key>\" [--port 6465] [--connect token@node[:6466]] "
      "[--no-listen]\n" +
      entry("", "install file, key and service, print the host key fingerprint") +
      entry("  uninstall", "remove service, file and settings") +
      "  run [--port 6465] [--listen addr] [--dir path] run in the foreground\n"
      "      [--connect token@node[:6466]] [--no-listen] connect to the node yourself (host behind "
      "NAT, VPS); nodes\n" +
      entry("", "are also read from <dir>/connect") +
      entry("  fingerprint", "print the host key fingerprint") +
      entry("  tray", "Windows: show the icon in the notification area (started by the") +
      entry("", "service for every signed-in user; \"install --no-tray\" turns it off)") +
      entry("  version", "print the version");
  return text;
}

const std::string& versionLine() {
  // The update check reads the second word as the version.
  static const std::string line = "orvik-agent " + buildInfo().version + " windows/amd64\n";
  return line;
}

int run(const std::vector<std::string>& args) { return runWindows(sys::selfPath(), args); }

int fingerprint(const std::vector<std::string>& args, FILE* out, FILE* err) {
  std::string dir, hostKey;
  OptionSet set("fingerprint");
  set.setOutput(err);
  set.addString(&dir, "dir", host::dataDir(), "settings directory");
  set.addString(&hostKey, "hostkey", "", "host key (default: <dir>/hostkey)");
  if (set.parse(args)) return 2;
  if (!set.rest().empty()) {
    write(err, "orvik-agent: unexpected argument " + quote(set.rest().front()) + "\n");
    return 2;
  }
  if (hostKey.empty()) hostKey = sys::joinPath(dir, "hostkey");
  auto fp = agent::ReadHostKeyFingerprint(hostKey);
  if (!fp) {
    write(err, "orvik-agent: " + fp.error().text() + "\n");
    return 1;
  }
  write(out, *fp + "\n");
  return 0;
}

int dispatch(const std::vector<std::string>& args, FILE* out, FILE* err) {
  if (args.empty()) {
    write(err, usageText());
    return 2;
  }
  const std::string& cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "-h" || cmd == "help" || cmd == "--help") {
    write(out, usageText());
    return 0;
  }
  if (cmd == "version" || cmd == "-version" || cmd == "--version") {
    write(out, versionLine());
    return 0;
  }
  if (cmd == "run") return run(rest);
  if (cmd == "fingerprint") return fingerprint(rest, out, err);
  if (cmd == "tray") return host::trayCommand(rest);
  if (cmd == "install") return host::install(rest, out, err);
  if (cmd == "uninstall") return host::uninstall(rest, out, err);
  // The Windows Installer package's steps (not in the help: the package
  // runs them, with its properties as NAME=value).
  if (cmd == "msi-install" || cmd == "msi-uninstall") {
    host::InstallEnv env = host::installEnv(out, err);
    return cmd == "msi-install" ? host::msiInstall(rest, env) : host::msiUninstall(rest, env);
  }
  write(err, usageText());
  return 2;
}

}  // namespace orv::cmd
