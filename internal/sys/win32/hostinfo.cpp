#include <windows.h>

#include <algorithm>

#include "internal/sys/clock.h"
#include "internal/sys/hostinfo.h"
#include "internal/sys/win32/unique_handle.h"
#include "internal/sys/win32/winstr.h"

namespace orv::sys {

namespace {

// The layout RtlGetVersion fills (OSVERSIONINFOEXW); ntdll is asked at run
// time so that no import library is needed.
using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);

void readVersion(HostFacts& h) {
  HMODULE nt = GetModuleHandleW(L"ntdll.dll");
  if (!nt) return;
  auto fn = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(nt, "RtlGetVersion")));
  if (!fn) return;
  OSVERSIONINFOEXW v = {};
  v.dwOSVersionInfoSize = sizeof v;
  if (fn(&v) != 0) return;
  h.major = v.dwMajorVersion;
  h.minor = v.dwMinorVersion;
  h.build = v.dwBuildNumber;
  h.productType = v.wProductType;
}

std::string regString(HKEY k, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return "";
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || size == 0 || size > 64 * 1024) return "";
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = DWORD(buf.size() * sizeof(wchar_t));
  if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) !=
      ERROR_SUCCESS)
    return "";
  buf.resize(std::min<size_t>(got / sizeof(wchar_t), buf.size()));
  while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
  return win::fromWide(buf);
}

uint32_t regDword(HKEY k, const wchar_t* name) {
  DWORD type = 0, v = 0, size = sizeof v;
  if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) !=
      ERROR_SUCCESS)
    return 0;
  return type == REG_DWORD ? v : 0;
}

}  // namespace

HostFacts hostFacts() {
  HostFacts h;
  DWORD n = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n > 0 && n < 4096) {
    std::wstring buf(n, L'\0');
    if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) {
      buf.resize(n);
      h.hostname = win::fromWide(buf);
    }
  }
  readVersion(h);
  UniqueKey k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                    KEY_QUERY_VALUE, k.put()) == ERROR_SUCCESS) {
    h.productName = regString(k.get(), L"ProductName");
    h.displayVersion = regString(k.get(), L"DisplayVersion");
    h.ubr = regDword(k.get(), L"UBR");
  }
  h.uptimeMs = tickCount64();
  return h;
}

}  // namespace orv::sys
