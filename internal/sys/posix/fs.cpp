#include "internal/sys/fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string.h>

#include "internal/base/crypto.h"
#include "internal/sys/pathos.h"
#include "internal/sys/posix/unique_fd.h"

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

// The rest of fd; sizeHint from fstat (0 when unknown).
Result<Bytes> readAllFd(int fd, const std::string& path, uint64_t sizeHint, size_t maxBytes) {
  if (maxBytes > 0 && sizeHint > maxBytes)
    return fail(errFileTooLarge().wrapAs("read " + path + ": file too large"));
  Bytes out;
  out.reserve(static_cast<size_t>(sizeHint));
  uint8_t buf[65536];
  struct Wipe {
    uint8_t* p;
    size_t n;
    ~Wipe() { explicit_bzero(p, n); }
  } wipe{buf, sizeof buf};
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      explicit_bzero(out.data(), out.size());
      return fail(pathErr("read", path, errno));
    }
    if (n == 0) break;
    // The size can change after fstat (or be unknown, as in /proc): count what is read.
    if (maxBytes > 0 && out.size() + static_cast<size_t>(n) > maxBytes) {
      explicit_bzero(out.data(), out.size());
      return fail(errFileTooLarge().wrapAs("read " + path + ": file too large"));
    }
    appendWiping(out, buf, static_cast<size_t>(n));
  }
  return out;
}

const char* notPlainKind(mode_t m) {
  if (S_ISREG(m)) return nullptr;
  if (S_ISFIFO(m)) return "is a named pipe (FIFO)";
  if (S_ISDIR(m)) return "is a directory";
  if (S_ISCHR(m) || S_ISBLK(m)) return "is a device";
  if (S_ISSOCK(m)) return "is a socket";
  if (S_ISLNK(m)) return "is a symbolic link";
  return "is not a plain file";
}

FileInfo infoOf(const struct stat& st) {
  FileInfo fi;
  fi.exists = true;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isLink = S_ISLNK(st.st_mode);
  fi.isRegular = S_ISREG(st.st_mode);
  fi.size = static_cast<uint64_t>(st.st_size);
  fi.mtimeUnix = st.st_mtim.tv_sec;
  fi.mode = st.st_mode & 07777;
  return fi;
}

}  // namespace

char pathSeparator() { return '/'; }
bool isSep(char c) { return c == '/'; }
size_t volumeLen(const std::string&) { return 0; }
bool isAbsPath(const std::string& path) { return !path.empty() && path[0] == '/'; }

Result<Bytes> readFile(const std::string& path, size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(pathErr("open", path, errno));
  struct stat st {};
  uint64_t hint = 0;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    hint = static_cast<uint64_t>(st.st_size);
  return readAllFd(fd.get(), path, hint, maxBytes);
}

struct PlainFile::Impl {
  UniqueFd fd;
  FileInfo info;
  std::string path;
};

PlainFile::PlainFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PlainFile::PlainFile(PlainFile&&) noexcept = default;
PlainFile& PlainFile::operator=(PlainFile&&) noexcept = default;
PlainFile::~PlainFile() = default;

Result<PlainFile> PlainFile::open(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    int e = errno;
    if (e == ELOOP) return fail(errNotPlainFile().wrapAs("open " + path + ": is a symbolic link"));
    return fail(pathErr("open", path, e));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(pathErr("stat", path, errno));
  if (const char* kind = notPlainKind(st.st_mode))
    return fail(errNotPlainFile().wrapAs("open " + path + ": " + kind));
  // Reads of a plain file do not wait anyway; the flag was for the open.
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  auto impl = std::make_unique<Impl>();
  impl->fd = std::move(fd);
  impl->info = infoOf(st);
  impl->path = path;
  return PlainFile(std::move(impl));
}

const FileInfo& PlainFile::info() const { return impl_->info; }

Result<Bytes> PlainFile::readAll(size_t maxBytes) {
  if (::lseek(impl_->fd.get(), 0, SEEK_SET) < 0) return fail(pathErr("seek", impl_->path, errno));
  return readAllFd(impl_->fd.get(), impl_->path, impl_->info.size, maxBytes);
}

Error writeFileAtomic(const std::string& path, ByteView data, uint32_t mode) {
  using detail::AtomicStep;
  using detail::atomicStepHook;
  std::string tmp;
  UniqueFd fd;
  for (int tries = 0; tries < 100; ++tries) {
    tmp = tempName(path);
    if (Error e = atomicStepHook(AtomicStep::Create, tmp)) return e;
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd || errno != EEXIST) break;
  }
  if (!fd) return pathErr("open", tmp, errno);

  auto abandon = [&](Error e) {
    fd.reset();
    ::unlink(tmp.c_str());
    return e;
  };

  if (Error e = atomicStepHook(AtomicStep::Mode, tmp)) return abandon(e);
  if (::fchmod(fd.get(), mode & 07777) != 0) return abandon(pathErr("chmod", tmp, errno));

  if (Error e = atomicStepHook(AtomicStep::Write, tmp)) return abandon(e);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(pathErr("write", tmp, errno));
    }
    done += static_cast<size_t>(n);
  }

  if (Error e = atomicStepHook(AtomicStep::Flush, tmp)) return abandon(e);
  if (::fsync(fd.get()) != 0) return abandon(pathErr("sync", tmp, errno));

  if (Error e = atomicStepHook(AtomicStep::Close, tmp)) return abandon(e);
  if (fd.close() != 0) return abandon(pathErr("close", tmp, errno));

  if (Error e = atomicStepHook(AtomicStep::Rename, tmp)) return abandon(e);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(linkErr("rename", tmp, path, errno));
  // The rename itself lives in the directory: flush it too, or a power cut
  // could bring back the old file (or none). The target is already replaced,
  // so a failure here is not reported as a failed write.
  UniqueFd dfd(::open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) (void)::fsync(dfd.get());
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
  return infoOf(st);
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
