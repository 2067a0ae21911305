#include "internal/sys/linkpath.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/sys/fs.h"

namespace orv::sys {

namespace {

Error linkErr(const std::string& path, int e) {
  std::string text = "resolve " + path + ": " + std::strerror(e);
  if (e == ENOENT || e == ENOTDIR) return errNotExist().wrapAs(text);
  return Error::make(text);
}

}  // namespace

Result<std::string> resolveLinks(const std::string& path) {
  std::string p = path;
  if (!isAbsPath(p)) {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return fail(linkErr(path, errno));
    p = joinPath(cwd, p);
  }
  for (int hops = 0;; ++hops) {
    struct stat lst {};
    if (::lstat(p.c_str(), &lst) != 0) return fail(linkErr(p, errno));
    if (!S_ISLNK(lst.st_mode)) return p;
    struct stat st {};
    // A link to a directory (or a dangling one) stays for the checks to refuse.
    if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return p;
    if (hops >= 40) return fail(linkErr(p, ELOOP));
    char buf[PATH_MAX];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
    if (n < 0) return fail(linkErr(p, errno));
    std::string target(buf, static_cast<size_t>(n));
    p = isAbsPath(target) ? target : joinPath(dirName(p), target);
  }
}

}  // namespace orv::sys
