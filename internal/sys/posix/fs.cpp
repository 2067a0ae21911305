#include "internal/sys/fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "internal/base/crypto.h"

namespace orv::sys {

namespace {

// "op path: text", with the not-exist identity for ENOENT and ENOTDIR.
Error pathErr(const std::string& op, const std::string& path, int e) {
  std::string text = op + " " + path + ": " + std::strerror(e);
  if (e == ENOENT || e == ENOTDIR) return errNotExist().wrapAs(text);
  return Error::make(text);
}

Error linkErr(const std::string& op, const std::string& from, const std::string& to, int e) {
  std::string text = op + " " + from + " " + to + ": " + std::strerror(e);
  if (e == ENOENT || e == ENOTDIR) return errNotExist().wrapAs(text);
  return Error::make(text);
}

std::string tempName(const std::string& path) {
  std::string dir = dirName(path);
  std::string name =
      "." + baseName(path) + ".tmp-" + std::to_string(static_cast<uint32_t>(randomU64()));
  return joinPath(dir, name);
}

}  // namespace

Result<Bytes> readFile(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathErr("open", path, errno));
  Bytes out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (maxBytes > 0 && static_cast<uint64_t>(st.st_size) > maxBytes) {
      ::close(fd);
      return fail(errFileTooLarge().wrapAs("read " + path + ": file too large"));
    }
    out.reserve(static_cast<size_t>(st.st_size));
  }
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(pathErr("read", path, e));
    }
    if (n == 0) break;
    // The size can change after fstat (or be unknown, as in /proc): count what is read.
    if (maxBytes > 0 && out.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return fail(errFileTooLarge().wrapAs("read " + path + ": file too large"));
    }
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

Error writeFileAtomic(const std::string& path, ByteView data, uint32_t mode) {
  using detail::AtomicStep;
  using detail::atomicStepHook;
  std::string tmp;
  int fd = -1;
  for (int tries = 0; tries < 100; ++tries) {
    tmp = tempName(path);
    if (Error e = atomicStepHook(AtomicStep::Create, tmp)) return e;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return pathErr("open", tmp, errno);

  auto abandon = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };

  if (Error e = atomicStepHook(AtomicStep::Mode, tmp)) return abandon(e);
  if (::fchmod(fd, mode & 07777) != 0) return abandon(pathErr("chmod", tmp, errno));

  if (Error e = atomicStepHook(AtomicStep::Write, tmp)) return abandon(e);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(pathErr("write", tmp, errno));
    }
    done += static_cast<size_t>(n);
  }

  if (Error e = atomicStepHook(AtomicStep::Flush, tmp)) return abandon(e);
  if (::fsync(fd) != 0) return abandon(pathErr("sync", tmp, errno));

  if (Error e = atomicStepHook(AtomicStep::Close, tmp)) return abandon(e);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return abandon(pathErr("close", tmp, errno));

  if (Error e = atomicStepHook(AtomicStep::Rename, tmp)) return abandon(e);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(linkErr("rename", tmp, path, errno));
  // The rename itself lives in the directory: flush it too, or a power cut
  // could bring back the old file (or none). The target is already replaced,
  // so a failure here is not reported as a failed write.
  int dfd = ::open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Error mkdirAll(const std::string& path, uint32_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::make("mkdir " + path + ": " + std::strerror(ENOTDIR));
  }
  std::string parent = dirName(path);
  if (!parent.empty() && parent != path && parent != "." && parent != "/") {
    if (Error e = mkdirAll(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode & 07777) != 0) {
    int e = errno;
    // Someone else may have made it in the meantime.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathErr("mkdir", path, e);
  }
  return {};
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int e = errno;
  if (e == EISDIR || e == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    if (errno != ENOTDIR) e = errno;
  }
  return pathErr("remove", path, e);
}

Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return linkErr("rename", from, to, errno);
  return {};
}

Result<FileInfo> statNoFollow(const std::string& path) {
  struct stat st {};
  FileInfo fi;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return fi;
    return fail(pathErr("lstat", path, errno));
  }
  fi.exists = true;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isLink = S_ISLNK(st.st_mode);
  fi.isRegular = S_ISREG(st.st_mode);
  fi.size = static_cast<uint64_t>(st.st_size);
  fi.mtimeUnix = st.st_mtim.tv_sec;
  fi.mode = st.st_mode & 07777;
  return fi;
}

Result<std::vector<std::string>> listDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    int e = errno;
    // A file where a directory is wanted exists all the same.
    struct stat st {};
    if (e == ENOTDIR && ::stat(path.c_str(), &st) == 0)
      return fail(Error::make("open " + path + ": " + std::strerror(e)));
    return fail(pathErr("open", path, e));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return fail(pathErr("readdirent", path, e));
  std::sort(names.begin(), names.end());
  return names;
}

Error protectPrivate(const std::string& path, bool isDir) {
  if (::chmod(path.c_str(), isDir ? 0700 : 0600) != 0) return pathErr("chmod", path, errno);
  return {};
}

}  // namespace orv::sys
