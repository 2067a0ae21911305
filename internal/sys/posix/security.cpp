// Host layer: the POSIX owner and mode bits stand in for the Windows owner
// and access list.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "internal/sys/fs.h"
#include "internal/sys/security.h"

namespace orv::sys {

namespace {

Error sysErr(int e) {
  std::string text = std::strerror(e);
  if (e == ENOENT || e == ENOTDIR) return errNotExist().wrapAs(text);
  if (e == EEXIST) return errAlreadyExists().wrapAs(text);
  return Error::make(text);
}

std::string userSid(uid_t uid) {
  if (uid == 0) return kSidLocalSystem;
  return "S-1-22-1-" + std::to_string(uid);
}

std::string groupSid(gid_t gid) {
  if (gid == 0) return kSidAdministrators;
  return "S-1-22-2-" + std::to_string(gid);
}

// Windows file rights for one rwx triple.
constexpr uint32_t kRead = 0x120089;   // FILE_GENERIC_READ
constexpr uint32_t kWrite = 0x120116;  // FILE_GENERIC_WRITE
constexpr uint32_t kExec = 0x1200a0;   // FILE_GENERIC_EXECUTE
constexpr uint32_t kDeleteChild = 0x40;
constexpr uint32_t kWriteDac = 0x40000;

uint32_t rights(unsigned bits, bool dir, bool mayDeleteChildren) {
  uint32_t m = 0;
  if (bits & 4) m |= kRead;
  if (bits & 2) {
    m |= kWrite;
    // Write on a directory lets its holder remove and rename what is in it,
    // unless the sticky bit keeps others' entries.
    if (dir && mayDeleteChildren) m |= kDeleteChild;
  }
  if (bits & 1) m |= kExec;
  return m;
}

// Mode for an SDDL: read and execute for Users when it grants them anything.
mode_t sddlMode(const std::string& sddl) {
  return sddl.find(";;;BU)") != std::string::npos ? 0755 : 0700;
}

}  // namespace

void SecHandle::close() {
  if (h_ != -1) ::close(static_cast<int>(h_));
  h_ = -1;
}

Result<SecHandle> openNoFollow(const std::string& path, OpenMode mode) {
  int fd;
  if (mode == OpenMode::ScriptRun) {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // The link itself, so that its examination reports it.
    if (fd < 0 && errno == ELOOP) fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  } else {
    fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return fail(sysErr(errno));
  return SecHandle::adopt(fd, path);
}

Result<HandleAttrs> handleAttrs(const SecHandle& h) {
  struct stat st {};
  if (::fstat(static_cast<int>(h.native()), &st) != 0) return fail(sysErr(errno));
  return HandleAttrs{.isDir = S_ISDIR(st.st_mode), .isReparse = S_ISLNK(st.st_mode)};
}

Result<Security> handleSecurity(const SecHandle& h, bool withDacl) {
  struct stat st {};
  if (::fstat(static_cast<int>(h.native()), &st) != 0) return fail(sysErr(errno));
  Security s;
  s.owner = detail::applyOwnerHook(h.path(), userSid(st.st_uid));
  s.isProtected = true;
  if (!withDacl) return s;
  bool dir = S_ISDIR(st.st_mode);
  bool sticky = (st.st_mode & S_ISVTX) != 0;
  auto add = [&](const std::string& sid, uint32_t mask) {
    if (mask) s.dacl.push_back(AccessEntry{.type = 0, .flags = 0, .mask = mask, .sid = sid});
  };
  // The owner may always change the mode.
  add(s.owner, rights((st.st_mode >> 6) & 7, dir, true) | kWriteDac);
  add(groupSid(st.st_gid), rights((st.st_mode >> 3) & 7, dir, !sticky));
  add(kSidEveryone, rights(st.st_mode & 7, dir, !sticky));
  return s;
}

Error createDirSddl(const std::string& path, const std::string& sddl) {
  // The mode is given to mkdir itself, so the directory is never visible
  // with wider access (the umask can only narrow it).
  if (::mkdir(path.c_str(), sddlMode(sddl)) != 0) return sysErr(errno);
  return {};
}

Error setSecuritySddl(const std::string& path, const std::string& sddl) {
  if (sddl.find("D:") == std::string::npos)
    return errObjectNotFound().wrapAs("The object does not have an access list");
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sysErr(errno);
  int rc = ::fchmod(fd, sddlMode(sddl));
  int e = errno;
  ::close(fd);
  if (rc != 0) return sysErr(e);
  return {};
}

Error removeDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return sysErr(errno);
  return {};
}

std::optional<std::string> lookupAccount(const std::string& sid) {
  static const std::pair<const char*, const char*> known[] = {
      {kSidLocalSystem, "NT AUTHORITY\\SYSTEM"},
      {kSidAdministrators, "BUILTIN\\Administrators"},
      {kSidUsers, "BUILTIN\\Users"},
      {kSidEveryone, "Everyone"},
      {kSidCreatorOwner, "CREATOR OWNER"},
      {kSidOwnerRights, "OWNER RIGHTS"},
      {kSidTrustedInstaller, "NT SERVICE\\TrustedInstaller"},
  };
  for (const auto& [s, name] : known)
    if (sid == s) return name;
  auto num = [&](const char* prefix) -> std::optional<unsigned long> {
    size_t n = std::strlen(prefix);
    if (sid.compare(0, n, prefix) != 0 || sid.size() == n) return std::nullopt;
    unsigned long v = 0;
    for (size_t i = n; i < sid.size(); ++i) {
      if (sid[i] < '0' || sid[i] > '9' || v > 0xFFFFFFFFul / 10) return std::nullopt;
      v = v * 10 + static_cast<unsigned long>(sid[i] - '0');
    }
    return v;
  };
  char buf[4096];
  if (auto uid = num("S-1-22-1-")) {
    struct passwd pw {
    }, *res = nullptr;
    if (getpwuid_r(static_cast<uid_t>(*uid), &pw, buf, sizeof buf, &res) == 0 && res)
      return std::string(res->pw_name);
  } else if (auto gid = num("S-1-22-2-")) {
    struct group gr {
    }, *res = nullptr;
    if (getgrgid_r(static_cast<gid_t>(*gid), &gr, buf, sizeof buf, &res) == 0 && res)
      return std::string(res->gr_name);
  }
  return std::nullopt;
}

Result<std::string> processUserSid() { return userSid(::geteuid()); }

bool detail::tokenElevated() { return ::geteuid() == 0; }

bool ownersKept() { return true; }

}  // namespace orv::sys
