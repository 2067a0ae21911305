#include "internal/sys/linkpath.h"

#include <windows.h>
#include <winioctl.h>

#include <vector>

#include "internal/sys/fs.h"
#include "internal/sys/win32/winstr.h"

namespace orv::sys {

namespace {

// The reparse data of a symbolic link as FSCTL_GET_REPARSE_POINT returns it.
struct SymlinkReparse {
  ULONG tag;
  USHORT dataLength;
  USHORT reserved;
  USHORT substOffset, substLength, printOffset, printLength;
  ULONG flags;
  WCHAR path[1];
};
constexpr ULONG kSymlinkRelative = 1;

// The target of the symbolic link at p; false when p is no symbolic link
// (a junction, a mount point, another reparse point, or none).
Result<bool> readSymlink(const std::wstring& p, std::wstring& target, bool& relative) {
  HANDLE h = CreateFileW(
      p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return fail(win::pathErr("resolve", win::fromWide(p), GetLastError()));
  BY_HANDLE_FILE_INFORMATION fi;
  bool reparse =
      GetFileInformationByHandle(h, &fi) && (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  if (!reparse) {
    CloseHandle(h);
    return false;
  }
  std::vector<uint8_t> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD n = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(),
                            static_cast<DWORD>(buf.size()), &n, nullptr);
  CloseHandle(h);
  if (!ok || n < offsetof(SymlinkReparse, path)) return false;
  auto* r = reinterpret_cast<const SymlinkReparse*>(buf.data());
  if (r->tag != IO_REPARSE_TAG_SYMLINK) return false;
  size_t end = offsetof(SymlinkReparse, path) + r->substOffset + r->substLength;
  if (end > n) return false;
  std::wstring t(r->path + r->substOffset / sizeof(WCHAR), r->substLength / sizeof(WCHAR));
  if (!(r->flags & kSymlinkRelative)) {
    if (t.rfind(L"\\??\\UNC\\", 0) == 0)
      t = L"\\\\" + t.substr(8);
    else if (t.rfind(L"\\??\\", 0) == 0)
      t = t.substr(4);
  }
  relative = (r->flags & kSymlinkRelative) != 0;
  target = t;
  return true;
}

Result<std::wstring> fullPath(const std::wstring& p) {
  DWORD n = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (n == 0) return fail(win::pathErr("resolve", win::fromWide(p), GetLastError()));
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(p.c_str(), n, out.data(), nullptr);
  if (n == 0 || n >= out.size())
    return fail(win::pathErr("resolve", win::fromWide(p), GetLastError()));
  out.resize(n);
  return out;
}

}  // namespace

Result<std::string> resolveLinks(const std::string& path) {
  auto wp = win::widePath("resolve", path);
  if (!wp) return fail(wp.error());
  auto full = fullPath(*wp);
  if (!full) return fail(full.error());
  std::wstring p = *full;
  for (int hops = 0; hops <= 63;) {
    // Walk the elements after the volume; the first symbolic link found is
    // replaced by its target and the walk starts again.
    size_t root = 0;
    if (p.rfind(L"\\\\", 0) == 0) {
      // \\server\share\ is the volume.
      size_t s = p.find(L'\\', 2);
      s = s == std::wstring::npos ? p.size() : p.find(L'\\', s + 1);
      root = s == std::wstring::npos ? p.size() : s + 1;
    } else if (p.size() >= 3 && p[1] == L':') {
      root = 3;
    }
    bool replaced = false;
    for (size_t i = root; i <= p.size();) {
      size_t e = p.find(L'\\', i);
      if (e == std::wstring::npos) e = p.size();
      if (e > i) {
        std::wstring prefix = p.substr(0, e);
        std::wstring target;
        bool relative = false;
        auto link = readSymlink(prefix, target, relative);
        if (!link) return fail(link.error());
        if (*link) {
          std::wstring rest = p.substr(e);
          if (relative) target = prefix.substr(0, prefix.rfind(L'\\')) + L"\\" + target;
          auto nf = fullPath(target + rest);
          if (!nf) return fail(nf.error());
          p = *nf;
          replaced = true;
          ++hops;
          break;
        }
      }
      i = e + 1;
    }
    if (!replaced) return win::fromWide(p);
  }
  return fail("resolve " + path + ": too many levels of symbolic links");
}

}  // namespace orv::sys
