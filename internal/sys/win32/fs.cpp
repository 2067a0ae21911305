#include "internal/sys/fs.h"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/sys/pathos.h"
#include "internal/sys/win32/fs_win.h"
#include "internal/sys/win32/unique_handle.h"
#include "internal/sys/win32/winstr.h"

namespace orv::sys {

using win::linkErr;
using win::pathErr;
using win::widePath;

namespace {

constexpr int64_t kEpochDiff100ns = 116444736000000000LL;  // 1601-01-01 to 1970-01-01

int64_t fileTimeToUnix(const FILETIME& ft) {
  int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (t - kEpochDiff100ns) / 10000000LL;
}

std::string tempName(const std::string& path) {
  std::string dir = dirName(path);
  std::string name =
      "." + baseName(path) + ".tmp-" + std::to_string(static_cast<uint32_t>(randomU64()));
  return joinPath(dir, name);
}

// Deletes a file even when it carries the read-only attribute.
BOOL deleteAnyFile(const std::wstring& w) {
  if (DeleteFileW(w.c_str())) return TRUE;
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    if (DeleteFileW(w.c_str())) return TRUE;
    SetLastError(ERROR_ACCESS_DENIED);
  }
  return FALSE;
}

}  // namespace

namespace {

Result<Bytes> readAllHandle(HANDLE h, const std::string& path, uint64_t sizeHint, size_t maxBytes) {
  if (maxBytes > 0 && sizeHint > maxBytes)
    return fail(errFileTooLarge().wrapAs("read " + path + ": file too large"));
  Bytes out;
  out.reserve(static_cast<size_t>(sizeHint));
  uint8_t buf[65536];
  struct Wipe {
    uint8_t* p;
    size_t n;
    ~Wipe() { SecureZeroMemory(p, n); }
  } wipe{buf, sizeof buf};
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD e = GetLastError();
      if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) break;
      SecureZeroMemory(out.data(), out.size());
      return fail(pathErr("read", path, e));
    }
    if (n == 0) break;
    if (maxBytes > 0 && out.size() + n > maxBytes) {
      SecureZeroMemory(out.data(), out.size());
      return fail(errFileTooLarge().wrapAs("read " + path + ": file too large"));
    }
    appendWiping(out, buf, n);
  }
  return out;
}

FileInfo infoOf(const BY_HANDLE_FILE_INFORMATION& bi, bool disk) {
  FileInfo fi;
  fi.exists = true;
  fi.isDir = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  fi.isLink = (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  fi.isRegular = disk && !fi.isDir && !fi.isLink;
  fi.size = fi.isDir ? 0 : (static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
  fi.mtimeUnix = fileTimeToUnix(bi.ftLastWriteTime);
  fi.mode = (bi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  return fi;
}

}  // namespace

char pathSeparator() { return '\\'; }
bool isSep(char c) { return c == '\\' || c == '/'; }

size_t volumeLen(const std::string& p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
    return 2;
  if (p.size() >= 5 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2]) && p[2] != '.' && p[2] != '?') {
    size_t host = 2;
    while (host < p.size() && !isSep(p[host])) ++host;
    if (host + 1 >= p.size()) return 0;
    size_t share = host + 1;
    if (isSep(p[share])) return 0;
    while (share < p.size() && !isSep(p[share])) ++share;
    return share;
  }
  return 0;
}

bool isAbsPath(const std::string& path) {
  if (volumeLen(path) > 2) return true;                                   // UNC
  if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) return true;  // \\?\ and \\.\ forms
  return volumeLen(path) == 2 && path.size() >= 3 && isSep(path[2]);
}

Result<Bytes> readFile(const std::string& path, size_t maxBytes) {
  auto w = widePath("open", path);
  if (!w) return fail(w.error());
  UniqueHandle h(CreateFileW(w->c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(pathErr("open", path, GetLastError()));
  LARGE_INTEGER size{};
  uint64_t hint = 0;
  if (GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) hint = uint64_t(size.QuadPart);
  return readAllHandle(h.get(), path, hint, maxBytes);
}

struct PlainFile::Impl {
  UniqueHandle h;
  FileInfo info;
  std::string path;
};

PlainFile::PlainFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PlainFile::PlainFile(PlainFile&&) noexcept = default;
PlainFile& PlainFile::operator=(PlainFile&&) noexcept = default;
PlainFile::~PlainFile() = default;

Result<PlainFile> PlainFile::open(const std::string& path) {
  auto w = widePath("open", path);
  if (!w) return fail(w.error());
  // The link itself is opened, not its target; directories open too, so
  // that they are refused by name below.
  UniqueHandle h(CreateFileW(
      w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return fail(pathErr("open", path, GetLastError()));
  auto refuse = [&](const char* kind) {
    return fail(errNotPlainFile().wrapAs("open " + path + ": " + kind));
  };
  DWORD type = GetFileType(h.get());
  if (type == FILE_TYPE_PIPE) return refuse("is a named pipe (FIFO)");
  if (type != FILE_TYPE_DISK) return refuse("is a device");
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(h.get(), &bi)) return fail(pathErr("stat", path, GetLastError()));
  FileInfo fi = infoOf(bi, true);
  if (fi.isLink) return refuse("is a symbolic link");
  if (fi.isDir) return refuse("is a directory");
  auto impl = std::make_unique<Impl>();
  impl->h = std::move(h);
  impl->info = fi;
  impl->path = path;
  return PlainFile(std::move(impl));
}

const FileInfo& PlainFile::info() const { return impl_->info; }

Result<Bytes> PlainFile::readAll(size_t maxBytes) {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(impl_->h.get(), zero, nullptr, FILE_BEGIN))
    return fail(pathErr("seek", impl_->path, GetLastError()));
  return readAllHandle(impl_->h.get(), impl_->path, impl_->info.size, maxBytes);
}

Error writeFileAtomic(const std::string& path, ByteView data, uint32_t mode) {
  using detail::AtomicStep;
  using detail::atomicStepHook;
  auto wTarget = widePath("open", path);
  if (!wTarget) return wTarget.error();
  std::string tmp;
  std::wstring wTmp;
  UniqueHandle h;
  DWORD createErr = 0;
  for (int tries = 0; tries < 100; ++tries) {
    tmp = tempName(path);
    if (Error e = atomicStepHook(AtomicStep::Create, tmp)) return e;
    auto w = widePath("open", tmp);
    if (!w) return w.error();
    wTmp = *w;
    h.reset(CreateFileW(wTmp.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h) break;
    createErr = GetLastError();
    if (createErr != ERROR_FILE_EXISTS && createErr != ERROR_ALREADY_EXISTS) break;
  }
  if (!h) return pathErr("open", tmp, createErr);

  auto abandon = [&](Error e) {
    h.reset();
    deleteAnyFile(wTmp);
    return e;
  };

  if (Error e = atomicStepHook(AtomicStep::Mode, tmp)) return abandon(e);
  if ((mode & 0200) == 0) {
    // Only the owner's write bit has a meaning here: without it the file is read-only.
    FILE_BASIC_INFO bi{};
    bi.FileAttributes = FILE_ATTRIBUTE_READONLY;
    if (!SetFileInformationByHandle(h.get(), FileBasicInfo, &bi, sizeof bi))
      return abandon(pathErr("chmod", tmp, GetLastError()));
  }

  if (Error e = atomicStepHook(AtomicStep::Write, tmp)) return abandon(e);
  size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h.get(), data.data() + done, chunk, &n, nullptr))
      return abandon(pathErr("write", tmp, GetLastError()));
    done += n;
  }

  if (Error e = atomicStepHook(AtomicStep::Flush, tmp)) return abandon(e);
  if (!FlushFileBuffers(h.get())) return abandon(pathErr("sync", tmp, GetLastError()));

  if (Error e = atomicStepHook(AtomicStep::Close, tmp)) return abandon(e);
  if (!h.close()) return abandon(pathErr("close", tmp, GetLastError()));

  if (Error e = atomicStepHook(AtomicStep::Rename, tmp)) return abandon(e);
  if (!MoveFileExW(wTmp.c_str(), wTarget->c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return abandon(linkErr("rename", tmp, path, GetLastError()));
  return {};
}

Error mkdirAll(const std::string& path, uint32_t mode) {
  auto w = widePath("mkdir", path);
  if (!w) return w.error();
  DWORD attrs = GetFileAttributesW(w->c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return pathErr("mkdir", path, ERROR_DIRECTORY);
  }
  std::string parent = dirName(path);
  if (!parent.empty() && parent != path && parent != ".") {
    if (Error e = mkdirAll(parent, mode)) return e;
  }
  if (!CreateDirectoryW(w->c_str(), nullptr)) {
    DWORD e = GetLastError();
    attrs = GetFileAttributesW(w->c_str());
    if (e == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY))
      return {};
    return pathErr("mkdir", path, e);
  }
  return {};
}

Error removeFile(const std::string& path) {
  auto w = widePath("remove", path);
  if (!w) return w.error();
  if (deleteAnyFile(*w)) return {};
  DWORD e = GetLastError();
  if (RemoveDirectoryW(w->c_str())) return {};
  DWORD e2 = GetLastError();
  // Report the directory's error only when the path is one.
  DWORD attrs = GetFileAttributesW(w->c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) e = e2;
  return pathErr("remove", path, e);
}

Error renameFile(const std::string& from, const std::string& to) {
  auto wf = widePath("rename", from);
  if (!wf) return wf.error();
  auto wt = widePath("rename", to);
  if (!wt) return wt.error();
  if (!MoveFileExW(wf->c_str(), wt->c_str(), MOVEFILE_REPLACE_EXISTING))
    return linkErr("rename", from, to, GetLastError());
  return {};
}

Result<FileInfo> statNoFollow(const std::string& path) {
  auto w = widePath("lstat", path);
  if (!w) return fail(w.error());
  FileInfo fi;
  // Opening with FILE_FLAG_OPEN_REPARSE_POINT examines a link itself, not its target.
  UniqueHandle h(CreateFileW(
      w->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return fi;
    return fail(pathErr("lstat", path, e));
  }
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(h.get(), &bi))
    return fail(pathErr("lstat", path, GetLastError()));
  return infoOf(bi, GetFileType(h.get()) == FILE_TYPE_DISK);
}

Result<std::vector<std::string>> listDir(const std::string& path) {
  auto w = widePath("open", path);
  if (!w) return fail(w.error());
  DWORD attrs = GetFileAttributesW(w->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail(pathErr("open", path, GetLastError()));
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return fail(pathErr("open", path, ERROR_DIRECTORY));
  std::wstring pattern = *w;
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd{};
  HANDLE h =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  std::vector<std::string> names;
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_NO_MORE_FILES) return names;  // an empty root
    return fail(pathErr("open", path, e));
  }
  for (;;) {
    std::wstring n = fd.cFileName;
    if (n != L"." && n != L"..") names.push_back(win::fromWide(n));
    if (!FindNextFileW(h, &fd)) {
      DWORD e = GetLastError();
      FindClose(h);
      if (e != ERROR_NO_MORE_FILES) return fail(pathErr("readdir", path, e));
      break;
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace win {

Result<Bytes> privateDacl(bool isDir) {
  alignas(8) BYTE systemSid[SECURITY_MAX_SID_SIZE];
  alignas(8) BYTE adminsSid[SECURITY_MAX_SID_SIZE];
  DWORD n1 = sizeof systemSid, n2 = sizeof adminsSid;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &n1) ||
      !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminsSid, &n2))
    return fail(Error::make(errText(GetLastError())));
  DWORD size = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) + n1 + n2;
  size = (size + 3) & ~3u;
  // Bytes from a vector are suitably aligned for the DWORD-aligned ACL.
  Bytes buf(size);
  PACL acl = reinterpret_cast<PACL>(buf.data());
  // Directories pass both entries on to what is created inside them.
  DWORD inherit = isDir ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  if (!InitializeAcl(acl, size, ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, systemSid) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, adminsSid))
    return fail(Error::make(errText(GetLastError())));
  return buf;
}

}  // namespace win

Error protectPrivate(const std::string& path, bool isDir) {
  auto w = widePath("protect", path);
  if (!w) return w.error();
  auto acl = win::privateDacl(isDir);
  if (!acl) return acl.error().wrap("protect " + path);
  // PROTECTED: nothing is inherited from the parent directory.
  DWORD rc = SetNamedSecurityInfoW(w->data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, reinterpret_cast<PACL>(acl->data()), nullptr);
  if (rc != ERROR_SUCCESS) return pathErr("protect", path, rc);
  return {};
}

}  // namespace orv::sys
