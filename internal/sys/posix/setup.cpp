#include "internal/sys/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/sys/fs.h"

namespace orv::sys {

std::string systemDir() { return "/usr/bin"; }

Result<bool> sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0) return fail(a + ": " + std::strerror(errno));
  if (::stat(b.c_str(), &sb) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(b + ": " + std::strerror(errno));
  }
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Error removeTree(const std::string& path) {
  // remove_all does not follow symbolic links.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error::make("remove " + path + ": " + ec.message());
  return {};
}

Error startVerbatim(const std::string&, const std::string&, uint32_t) {
  return Error::make("not available");
}

std::optional<std::string> installedPackage(const std::string&) { return std::nullopt; }

}  // namespace orv::sys
