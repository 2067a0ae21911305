#include <windows.h>

#include "internal/sys/setup.h"
#include "internal/sys/win32/winstr.h"

namespace orv::sys {

namespace {

Error removeW(const std::wstring& p, DWORD attrs) {
  BOOL ok;
  if (attrs & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(p.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  if (attrs & FILE_ATTRIBUTE_DIRECTORY)
    ok = RemoveDirectoryW(p.c_str());  // also a directory junction or link itself
  else
    ok = DeleteFileW(p.c_str());
  if (!ok) return Error::make("remove " + win::fromWide(p) + ": " + win::errText(GetLastError()));
  return {};
}

Error removeTreeW(const std::wstring& p) {
  DWORD attrs = GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
    return Error::make("remove " + win::fromWide(p) + ": " + win::errText(e));
  }
  Error first;
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((p + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring n = fd.cFileName;
        if (n == L"." || n == L"..") continue;
        Error e = removeTreeW(p + L"\\" + n);
        if (e && !first) first = e;
      } while (FindNextFileW(h, &fd));
      FindClose(h);
    }
  }
  Error e = removeW(p, attrs);
  return first ? first : e;
}

}  // namespace

std::string systemDir() {
  wchar_t buf[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return "C:\\Windows\\System32";
  return win::fromWide(std::wstring_view(buf, n));
}

Result<bool> sameFile(const std::string& a, const std::string& b) {
  auto id = [](const std::string& p, bool& missing) -> Result<BY_HANDLE_FILE_INFORMATION> {
    auto w = win::widePath("open", p);
    if (!w) return fail(w.error());
    HANDLE h = CreateFileW(w->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      missing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
      return fail(win::pathErr("open", p, e));
    }
    BY_HANDLE_FILE_INFORMATION fi = {};
    BOOL ok = GetFileInformationByHandle(h, &fi);
    DWORD e = GetLastError();
    CloseHandle(h);
    if (!ok) return fail(win::pathErr("examine", p, e));
    return fi;
  };
  bool missing = false;
  auto ia = id(a, missing);
  if (!ia) return fail(ia.error());
  auto ib = id(b, missing);
  if (!ib) {
    if (missing) return false;
    return fail(ib.error());
  }
  return ia->dwVolumeSerialNumber == ib->dwVolumeSerialNumber &&
         ia->nFileIndexHigh == ib->nFileIndexHigh && ia->nFileIndexLow == ib->nFileIndexLow;
}

Error removeTree(const std::string& path) {
  auto w = win::widePath("remove", path);
  if (!w) return w.error();
  return removeTreeW(*w);
}

Error startVerbatim(const std::string& program, const std::string& commandLine, uint32_t flags) {
  auto app = win::toWide(program);
  auto cmd = win::toWide(commandLine);
  if (!app || !cmd) return Error::make("not valid UTF-8");
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(app->c_str(), cmd->data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                      &si, &pi))
    return Error::make(win::errText(GetLastError()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

std::optional<std::string> installedPackage(const std::string& upgradeCode) {
  auto code = win::toWide(upgradeCode);
  if (!code) return std::nullopt;
  // Loaded only here, from the system directory: linked in, msi.dll would
  // load into every process of the program, the tray's included, whose
  // notification-area menu it upsets under Wine.
  HMODULE msi = LoadLibraryExW(L"msi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!msi) return std::nullopt;
  using EnumRelated = UINT(WINAPI*)(LPCWSTR, DWORD, DWORD, LPWSTR);
  auto enumRelated = reinterpret_cast<EnumRelated>(
      reinterpret_cast<void*>(GetProcAddress(msi, "MsiEnumRelatedProductsW")));
  wchar_t product[39] = {};  // a GUID in braces and its terminator
  bool found = enumRelated && enumRelated(code->c_str(), 0, 0, product) == ERROR_SUCCESS;
  FreeLibrary(msi);
  if (!found) return std::nullopt;
  return win::fromWide(product);
}

}  // namespace orv::sys
