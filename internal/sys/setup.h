// What install and uninstall need of the system beyond files and the
// service manager: the system directory, file identity, removing a tree
// without following links, and a program started with a verbatim command
// line that is left to run on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace orv::sys {

// The system directory (GetSystemDirectoryW), or "C:\Windows\System32" when
// it cannot be read. Host build: "/usr/bin".
std::string systemDir();

// Whether a and b are the same file (volume and file index; device and
// inode). a must exist (its failure is returned); a missing b is false.
Result<bool> sameFile(const std::string& a, const std::string& b);

// Removes path with everything in it. A link (symbolic link, junction) is
// removed itself, never followed. Missing is no error; the first failure is
// returned after the rest was tried.
Error removeTree(const std::string& path);

// Starts program with exactly commandLine (Windows: CreateProcessW with a
// hidden window and the given creation flags), does not wait and keeps no
// handle. Host build: "not available".
Error startVerbatim(const std::string& program, const std::string& commandLine, uint32_t flags);

// The product code of the Windows Installer package installed under
// upgradeCode ("{...}"; MsiEnumRelatedProductsW), nullopt when none is.
// Host build: nullopt.
std::optional<std::string> installedPackage(const std::string& upgradeCode);

}  // namespace orv::sys
