#include "internal/sys/env.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <shellapi.h>

#include <cstdio>

#include "internal/sys/win32/unique_handle.h"
#include "internal/sys/win32/winstr.h"

namespace orv::sys {

std::optional<std::string> getEnv(const std::string& name) {
  auto w = win::toWide(name);
  if (!w || w->empty()) return std::nullopt;
  std::wstring buf(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(w->c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      // 0 is both "not set" and an empty value; the error code tells them apart.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return win::fromWide(buf);
    }
    buf.resize(n);  // n counts the terminating NUL here
  }
}

Result<std::string> knownFolder(KnownFolder f) {
  const KNOWNFOLDERID* id = nullptr;
  const char* name = "";
  switch (f) {
    case KnownFolder::ProgramData:
      id = &FOLDERID_ProgramData;
      name = "ProgramData";
      break;
    case KnownFolder::ProgramFiles:
      id = &FOLDERID_ProgramFiles;
      name = "ProgramFiles";
      break;
    case KnownFolder::System:
      id = &FOLDERID_System;
      name = "System";
      break;
  }
  if (!id) return fail("known folder: unknown");
  PWSTR p = nullptr;
  HRESULT hr = SHGetKnownFolderPath(*id, 0, nullptr, &p);
  if (FAILED(hr)) {
    if (p) CoTaskMemFree(p);
    return fail(strf("known folder %s: %s", name, win::errText(static_cast<DWORD>(hr)).c_str()));
  }
  std::string out = win::fromWide(p);
  CoTaskMemFree(p);
  return out;
}

std::string selfPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
  UniqueHandle h(CreateFileW(buf.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return {};
  std::wstring fin(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h.get(), fin.data(), static_cast<DWORD>(fin.size()),
                                      FILE_NAME_NORMALIZED);
  if (n >= fin.size()) {
    fin.resize(n + 1);
    n = GetFinalPathNameByHandleW(h.get(), fin.data(), static_cast<DWORD>(fin.size()),
                                  FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= fin.size()) return {};
  fin.resize(n);
  if (fin.rfind(L"\\\\?\\UNC\\", 0) == 0)
    fin = L"\\\\" + fin.substr(8);
  else if (fin.rfind(L"\\\\?\\", 0) == 0)
    fin = fin.substr(4);
  return win::fromWide(fin);
}

std::vector<std::string> argsUtf8(int argc, char** argv) {
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (wargv) {
    for (int i = 0; i < n; ++i) out.push_back(win::fromWide(wargv[i]));
    LocalFree(wargv);
    return out;
  }
  // Without the wide command line the narrow one is all there is.
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  return out;
}

void setBinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void ignoreBrokenPipes() {}

}  // namespace orv::sys
