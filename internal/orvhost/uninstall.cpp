#include "internal/orvhost/uninstall.h"

#include "internal/base/options.h"
#include "internal/sys/fs.h"
#include "internal/sys/security.h"
#include "internal/sys/setup.h"

namespace orv::host {

namespace {

// Windows paths compare without regard to case and separator.
std::string foldPath(std::string p) {
  for (auto& c : p) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (p.size() > 1 && p.back() == '\\') p.pop_back();
  return p;
}

// CREATE_NO_WINDOW | DETACHED_PROCESS
constexpr uint32_t kDetachedFlags = 0x08000008;

}  // namespace

std::string delayedRemoveCmdLine(const std::string& cmdExe, const std::string& dir) {
  return "\"" + cmdExe + "\" /d /c ping -n 3 127.0.0.1 >nul & rd /s /q \"" + dir + "\"";
}

void removeProgramDir(const std::string& dir, const InstallEnv& env, bool package) {
  std::string self = env.selfPath();
  if (self.empty() || foldPath(sys::dirName(self)) != foldPath(dir)) {
    (void)sys::removeTree(dir);
    return;
  }
  // Running from inside dir: everything but the running file goes now.
  if (auto names = sys::listDir(dir)) {
    for (const auto& n : *names) {
      std::string p = sys::joinPath(dir, n);
      if (foldPath(p) != foldPath(self)) (void)sys::removeTree(p);
    }
  }
  // The package's removal takes the program file, the service's link to it
  // and the directory itself.
  if (package) return;
  if (dir.find_first_of(kCmdUnsafe) != std::string::npos) {
    say(env.out, "remove " + dir + " yourself");
    return;
  }
  std::string cmdExe = sys::joinPath(env.systemDir, "cmd.exe");
  if (Error e = env.startDetached(cmdExe, delayedRemoveCmdLine(cmdExe, dir), kDetachedFlags))
    say(env.out, "remove " + dir + " yourself: " + e.text());
}

bool upgradeUnderWay(const InstallEnv& env) {
  auto st = sys::statNoFollow(sys::joinPath(env.programDir, kUpgradeMarker));
  if (!st || !st->isRegular) return false;
  // One left by an upgrade that never finished does not hold a later removal.
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(env.clock->now().time_since_epoch()).count();
  return now - st->mtimeUnix < 3600;
}

namespace {

int uninstallSteps(const std::vector<std::string>& args, InstallEnv& env, bool package) {
  OptionSet set(package ? "msi-uninstall" : "uninstall");
  set.setOutput(env.err);
  if (set.parse(args)) return 2;
  auto fatal = [&](const std::string& text) {
    std::string l = "orvik-agent: ERROR: " + text + "\n";
    std::fwrite(l.data(), 1, l.size(), env.err);
    std::fflush(env.err);
    return 1;
  };
  if (!env.haveServiceManager)
    return fatal("uninstall needs Windows: there is no service manager in this build");
  if (!env.elevated()) return fatal("please run as Administrator");
  // Windows Installer keeps its own record of what it installed: removing
  // the agent behind its back would leave Apps & features pointing at it.
  if (!package) {
    if (auto product = env.installedPackage ? env.installedPackage() : std::nullopt)
      return fatal("installed by the Windows Installer package " + *product +
                   ": remove it with msiexec /x " + *product + " (or in Apps & features)");
  }

  // The older package removed for an upgrade: the newer one takes over
  // the settings, the firewall rule and the program directory.
  if (package && upgradeUnderWay(env)) {
    say(env.out, "a newer package replaces this one: settings kept");
    return 0;
  }

  if (auto mgr = env.connect()) {
    if (auto svc = (*mgr)->open(kServiceName)) {
      if (Error e = stopService(**svc, env)) say(env.out, "WARNING: stop service: " + e.text());
      if (Error e = (*svc)->remove()) say(env.out, "WARNING: delete service: " + e.text());
    }
  } else {
    say(env.out, "WARNING: service manager: " + mgr.error().text());
  }

  std::string netsh = netshPath(env.systemDir);
  (void)env.runCmdLine(netsh, firewallCmdLines(netsh, "", 0).first);

  for (const auto& f : kSettingsFiles) (void)sys::removeFile(sys::joinPath(env.dataDir, f));
  std::string local = sys::joinPath(env.dataDir, "local.d");
  auto names = sys::listDir(local);
  if (!names || names->empty()) {
    (void)sys::removeDir(local);
    (void)sys::removeDir(env.dataDir);
  } else {
    say(env.out,
        "kept " + local + " (contains your own scripts) - remove it yourself if no longer needed");
  }

  removeProgramDir(env.programDir, env, package);
  say(env.out, "removed");
  return 0;
}

}  // namespace

int uninstall(const std::vector<std::string>& args, InstallEnv& env) {
  return uninstallSteps(args, env, false);
}

int msiUninstall(const std::vector<std::string>& args, InstallEnv& env) {
  return uninstallSteps(args, env, true);
}

int uninstall(const std::vector<std::string>& args, FILE* out, FILE* err) {
  InstallEnv env = installEnv(out, err);
  return uninstall(args, env);
}

}  // namespace orv::host
