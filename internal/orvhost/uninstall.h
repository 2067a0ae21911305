// The uninstall command: service, firewall rule, the agent's own settings
// files and the program directory removed; the administrator's local check
// scripts kept.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "internal/orvhost/install.h"

namespace orv::host {

// The settings files uninstall removes, in this order.
inline const std::vector<std::string> kSettingsFiles{"keys",      "hostkey",     "connect",
                                                     "agent.log", "agent.log.1", "crash.log"};

// Characters that would make the delayed removal's cmd.exe line ambiguous.
inline constexpr const char* kCmdUnsafe = "\"&|<>^%";

// Left in the program directory by a newer package before it removes the
// older one (cmd/orvik-msi); the removal then keeps the settings.
inline constexpr const char* kUpgradeMarker = "package-upgrade";
bool upgradeUnderWay(const InstallEnv& env);

// Exit status 0 (also when steps failed: they are warnings), 1 (not
// elevated) or 2 (a flag was given).
int uninstall(const std::vector<std::string>& args, FILE* out, FILE* err);
int uninstall(const std::vector<std::string>& args, InstallEnv& env);
// The package's removal (Windows Installer has deleted the service and
// removes the program file and directory itself); never refuses for the
// package.
int msiUninstall(const std::vector<std::string>& args, InstallEnv& env);

// Removes dir with everything in it. When this program runs from dir, its
// own file stays and cmd.exe removes the directory about two seconds later
// (package: Windows Installer removes both).
void removeProgramDir(const std::string& dir, const InstallEnv& env, bool package = false);

// The command line of that delayed removal.
std::string delayedRemoveCmdLine(const std::string& cmdExe, const std::string& dir);

}  // namespace orv::host
