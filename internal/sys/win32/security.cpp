#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>

#include "internal/sys/fs.h"
#include "internal/sys/security.h"
#include "internal/sys/win32/winstr.h"

namespace orv::sys {

using win::errText;
using win::fromWide;

namespace {

Error sysErr(DWORD code) {
  std::string text = errText(code);
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
    return errNotExist().wrapAs(text);
  if (code == ERROR_ALREADY_EXISTS) return errAlreadyExists().wrapAs(text);
  if (code == ERROR_SHARING_VIOLATION) return errSharingViolation().wrapAs(text);
  if (code == ERROR_OBJECT_NOT_FOUND) return errObjectNotFound().wrapAs(text);
  return Error::make(text);
}

Result<std::wstring> wide(const std::string& path) {
  auto w = win::toWide(path);
  if (!w) return fail("path is not valid UTF-8");
  for (auto& c : *w)
    if (c == L'/') c = L'\\';
  return *w;
}

std::string sidString(PSID sid) {
  if (!sid || !IsValidSid(sid)) return "";
  LPWSTR s = nullptr;
  if (!ConvertSidToStringSidW(sid, &s)) return "";
  std::string out = fromWide(s);
  LocalFree(s);
  return out;
}

// A security descriptor made from an SDDL text, freed with its owner.
struct Sd {
  PSECURITY_DESCRIPTOR p = nullptr;
  ~Sd() {
    if (p) LocalFree(p);
  }
};

Error fromSddl(const std::string& sddl, Sd& out) {
  auto w = win::toWide(sddl);
  if (!w) return Error::make("SDDL is not valid UTF-8");
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(w->c_str(), SDDL_REVISION_1, &out.p,
                                                            nullptr))
    return sysErr(GetLastError());
  return {};
}

HANDLE raw(const SecHandle& h) { return reinterpret_cast<HANDLE>(h.native()); }

}  // namespace

void SecHandle::close() {
  if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(h_));
  h_ = -1;
}

Result<SecHandle> openNoFollow(const std::string& path, OpenMode mode) {
  auto w = wide(path);
  if (!w) return fail(w.error());
  DWORD access = READ_CONTROL | FILE_READ_ATTRIBUTES;
  DWORD share = FILE_SHARE_READ;
  DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
  switch (mode) {
    case OpenMode::Examine:
      break;
    case OpenMode::Directory:
      share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
      break;
    case OpenMode::ScriptRun:
      access |= GENERIC_READ;
      flags = FILE_FLAG_OPEN_REPARSE_POINT;
      break;
  }
  HANDLE h = CreateFileW(w->c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(sysErr(GetLastError()));
  return SecHandle::adopt(reinterpret_cast<intptr_t>(h), path);
}

Result<HandleAttrs> handleAttrs(const SecHandle& h) {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(raw(h), &fi)) return fail(sysErr(GetLastError()));
  return HandleAttrs{.isDir = (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                     .isReparse = (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
}

Result<Security> handleSecurity(const SecHandle& h, bool withDacl) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION;
  if (withDacl) what |= DACL_SECURITY_INFORMATION;
  DWORD rc = GetSecurityInfo(raw(h), SE_FILE_OBJECT, what, &owner, nullptr,
                             withDacl ? &dacl : nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return fail(sysErr(rc));
  Security s;
  s.owner = detail::applyOwnerHook(h.path(), sidString(owner));
  if (withDacl) {
    SECURITY_DESCRIPTOR_CONTROL ctl = 0;
    DWORD rev = 0;
    BOOL present = FALSE, defaulted = FALSE;
    PACL d2 = nullptr;
    if (GetSecurityDescriptorControl(sd, &ctl, &rev))
      s.isProtected = (ctl & SE_DACL_PROTECTED) != 0;
    if (!GetSecurityDescriptorDacl(sd, &present, &d2, &defaulted)) {
      s.daclErr = sysErr(GetLastError());
    } else if (!present) {
      s.daclErr = sysErr(ERROR_OBJECT_NOT_FOUND);
    } else if (!d2) {
      s.nullDacl = true;
    } else {
      ACL_SIZE_INFORMATION info{};
      if (!GetAclInformation(d2, &info, sizeof info, AclSizeInformation)) {
        s.daclErr = sysErr(GetLastError());
      } else {
        for (DWORD i = 0; i < info.AceCount; ++i) {
          AccessEntry e;
          void* ace = nullptr;
          if (!GetAce(d2, i, &ace) || !ace) {
            e.err = sysErr(GetLastError());
            s.dacl.push_back(std::move(e));
            continue;
          }
          auto* hdr = static_cast<ACE_HEADER*>(ace);
          e.type = hdr->AceType;
          e.flags = hdr->AceFlags;
          // Every kind of entry has its mask right after the header; the
          // simple kinds (allowed, denied, audit, alarm) then the SID.
          if (hdr->AceSize >= sizeof(ACE_HEADER) + sizeof(DWORD))
            e.mask = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask;
          if (e.type <= 3 && hdr->AceSize >= sizeof(ACCESS_ALLOWED_ACE))
            e.sid = sidString(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
          s.dacl.push_back(std::move(e));
        }
      }
    }
  }
  LocalFree(sd);
  return s;
}

Error createDirSddl(const std::string& path, const std::string& sddl) {
  auto w = wide(path);
  if (!w) return w.error();
  Sd sd;
  if (Error e = fromSddl(sddl, sd)) return e;
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd.p;
  sa.bInheritHandle = FALSE;
  if (!CreateDirectoryW(w->c_str(), &sa)) return sysErr(GetLastError());
  return {};
}

Error setSecuritySddl(const std::string& path, const std::string& sddl) {
  auto w = wide(path);
  if (!w) return w.error();
  Sd sd;
  if (Error e = fromSddl(sddl, sd)) return e;
  PSID owner = nullptr;
  BOOL ownerDefaulted = FALSE, present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorOwner(sd.p, &owner, &ownerDefaulted)) return sysErr(GetLastError());
  if (!GetSecurityDescriptorDacl(sd.p, &present, &dacl, &defaulted)) return sysErr(GetLastError());
  if (!present) return sysErr(ERROR_OBJECT_NOT_FOUND);
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  if (owner) what |= OWNER_SECURITY_INFORMATION;
  DWORD rc = SetNamedSecurityInfoW(w->data(), SE_FILE_OBJECT, what, owner, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return sysErr(rc);
  return {};
}

Error removeDir(const std::string& path) {
  auto w = wide(path);
  if (!w) return w.error();
  if (!RemoveDirectoryW(w->c_str())) return sysErr(GetLastError());
  return {};
}

std::optional<std::string> lookupAccount(const std::string& sid) {
  auto ws = win::toWide(sid);
  if (!ws) return std::nullopt;
  PSID p = nullptr;
  if (!ConvertStringSidToSidW(ws->c_str(), &p)) return std::nullopt;
  wchar_t name[256], domain[256];
  DWORD nn = 256, dn = 256;
  SID_NAME_USE use;
  BOOL ok = LookupAccountSidW(nullptr, p, name, &nn, domain, &dn, &use);
  LocalFree(p);
  if (!ok) return std::nullopt;
  std::string n = fromWide(std::wstring_view(name, nn)),
              d = fromWide(std::wstring_view(domain, dn));
  if (d.empty()) return n;
  return d + "\\" + n;
}

Result<std::string> processUserSid() {
  HANDLE tok = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok))
    return fail(sysErr(GetLastError()));
  alignas(8) BYTE buf[512];
  DWORD n = 0;
  BOOL ok = GetTokenInformation(tok, TokenUser, buf, sizeof buf, &n);
  DWORD code = GetLastError();
  CloseHandle(tok);
  if (!ok) return fail(sysErr(code));
  return sidString(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
}

bool detail::tokenElevated() {
  HANDLE tok = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok)) return false;
  TOKEN_ELEVATION el{};
  DWORD n = 0;
  BOOL ok = GetTokenInformation(tok, TokenElevation, &el, sizeof el, &n);
  CloseHandle(tok);
  return ok && el.TokenIsElevated != 0;
}

bool ownersKept() {
  // Wine's ntdll names itself; Windows' has no such export.
  static const bool kept = [] {
    HMODULE nt = GetModuleHandleW(L"ntdll.dll");
    return !(nt && GetProcAddress(nt, "wine_get_version"));
  }();
  return kept;
}

}  // namespace orv::sys
