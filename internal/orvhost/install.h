// The install command: settings and program directories secured, the node's
// key added, push targets recorded, the program copied, the service created
// or updated with automatic restarts, the firewall opened, the service
// started and the host key fingerprint shown.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/orvagent/push/pushtarget.h"
#include "internal/sys/clock.h"
#include "internal/sys/svcctl.h"

namespace orv::host {

inline constexpr const char* kServiceName = "orvik-agent";
inline constexpr const char* kServiceDisplayName = "Orvik-Agent (Kelmar)";
inline constexpr const char* kFirewallRule = "Orvik-Agent";
inline constexpr const char* kProgramFileName = "orvik-agent.exe";
// The Windows Installer package's upgrade code (packaging/msi/orvik-agent.wxs).
inline constexpr const char* kPackageUpgradeCode = "{6C1B0C64-3A5E-4C55-9B0E-1D0E8A6A3A11}";

// The service description (it names the default port, whatever is set).
std::string serviceDescription();

// Output of a program run with a verbatim command line: standard output and
// error together, and the failure (start failure or exit status).
struct CmdOutput {
  std::string out;
  Error err;
};

// What install and uninstall take from the system. installEnv() gives the
// real one; tests replace parts.
struct InstallEnv {
  FILE* out = stdout;
  FILE* err = stderr;
  std::string dataDir;
  std::string programDir;
  // Without a service manager (the host build) both commands refuse after
  // their argument checks.
  bool haveServiceManager = true;
  std::function<bool()> elevated;
  std::function<Result<std::unique_ptr<sys::ServiceManager>>()> connect;
  std::function<std::string()> selfPath;
  // The product code of the installed package; nullopt when the package did
  // not install the agent.
  std::function<std::optional<std::string>()> installedPackage;
  std::function<Error(const std::string& dir, const std::string& sddl,
                      const std::vector<std::string>& entries)>
      prepareDir;
  std::function<CmdOutput(const std::string& program, const std::string& cmdLine)> runCmdLine;
  std::function<Error(const std::string& program, const std::string& cmdLine, uint32_t flags)>
      startDetached;
  std::string systemDir;
  std::shared_ptr<sys::Clock> clock;
  Duration startTimeout = std::chrono::seconds(20);
  Duration stopTimeout = std::chrono::seconds(30);
  Duration poll = std::chrono::milliseconds(300);
};
InstallEnv installEnv(FILE* out, FILE* err);

struct InstallArgs {
  std::string key;
  int port = 6465;
  std::vector<agent::PushTarget> connect;
  bool noListen = false;
  bool noTray = false;
  // Whether the command line named --port, --no-listen and --no-tray; a
  // re-run that does not keeps what the installed service has.
  bool portGiven = true;
  bool noListenGiven = true;
  bool noTrayGiven = true;
  // The package's set-up (msi-install): Windows Installer has put the program
  // file in place and created the service, and starts the service after it.
  // The key may be left out when a keys file exists.
  bool package = false;
  // Package: the service's command line from before the package replaced it.
  std::string installedCmdLine;
};

// What a service command line written by install says: the port, push only,
// no tray, and the arguments it has besides (someone added them).
struct ServiceSettings {
  std::optional<int> port;
  bool noListen = false;
  bool noTray = false;
  std::vector<std::string> other;
};
ServiceSettings parseServiceCmdLine(const std::string& cmdLine);
// Takes from the installed service's command line what a re-run does not
// name, and says what it kept.
void keepInstalled(InstallArgs& a, const std::string& cmdLine, FILE* out);

// The command: exit status 0, 1 (failure, one error line) or 2 (flags).
int install(const std::vector<std::string>& args, FILE* out, FILE* err);
int install(const std::vector<std::string>& args, InstallEnv& env);
Error doInstall(InstallArgs a, InstallEnv& env);
// The package's set-up and removal: arguments NAME=value (KEY, PORT, CONNECT,
// NOLISTEN, NOTRAY, INSTALLED) from the package's properties.
int msiInstall(const std::vector<std::string>& args, InstallEnv& env);

// The trimmed key, or why it cannot be used.
Result<std::string> checkInstallArgs(const std::string& key, int port);
// Whether the key was added (false: a line already holds it).
Result<bool> addKey(const std::string& path, const std::string& key, FILE* out);
// "type data" of a key line; empty for blank and comment lines and lines
// without a key field.
std::string keyBlob(std::string_view line);
Error writePushTargets(const std::string& path, const std::vector<agent::PushTarget>& targets,
                       FILE* out);
// Copies src over dst through a temporary file in dst's directory.
Error copyFile(const std::string& src, const std::string& dst, uint32_t mode);

// One "orvik-agent: " line on f, flushed at once so that it shows before
// a slow step that follows.
void say(FILE* f, const std::string& line);

std::string programDir();
// programDir's rule on given inputs.
std::string programDirFrom(const Result<std::string>& knownFolder,
                           const std::optional<std::string>& envProgramFiles);
// The service command line, each part quoted by the Windows rules.
std::string binaryPath(const std::string& program, const std::vector<std::string>& args);

Error stopService(sys::Service& s, const InstallEnv& env);
Error waitState(sys::Service& s, uint32_t wanted, Duration timeout, const InstallEnv& env);

std::string netshPath(const std::string& systemDir);
// The delete line and the add line.
std::pair<std::string, std::string> firewallCmdLines(const std::string& netsh,
                                                     const std::string& program, int port);
CmdOutput runCmdLine(const std::string& program, const std::string& cmdLine);
Error setFirewall(const std::string& program, int port, const InstallEnv& env);

}  // namespace orv::host
