#include "internal/sys/outfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace orv::sys {

namespace {

Error pathErr(const std::string& op, const std::string& path, int e) {
  std::string text = op + " " + path + ": " + std::strerror(e);
  return Error::make(text);
}

}  // namespace

OutFile::~OutFile() {
  if (fd_ >= 0) ::close(fd_);
}

OutFile::OutFile(OutFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}

OutFile& OutFile::operator=(OutFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Result<OutFile> OutFile::create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(pathErr("open", path, errno));
  OutFile f;
  f.path_ = path;
  f.fd_ = fd;
  return f;
}

bool OutFile::open() const { return fd_ >= 0; }

Error OutFile::write(ByteView data) {
  if (fd_ < 0) return pathErr("write", path_, EBADF);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathErr("write", path_, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Error OutFile::setMode(uint32_t mode) {
  if (fd_ < 0) return pathErr("chmod", path_, EBADF);
  if (::fchmod(fd_, mode & 07777) != 0) return pathErr("chmod", path_, errno);
  return {};
}

Error OutFile::sync() {
  if (fd_ < 0) return pathErr("sync", path_, EBADF);
  if (::fsync(fd_) != 0) return pathErr("sync", path_, errno);
  return {};
}

Error OutFile::close() {
  if (fd_ < 0) return {};
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return pathErr("close", path_, errno);
  return {};
}

Error hardLink(const std::string& existing, const std::string& newPath) {
  if (::link(existing.c_str(), newPath.c_str()) != 0)
    return Error::make("link " + existing + " " + newPath + ": " + std::strerror(errno));
  return {};
}

}  // namespace orv::sys
