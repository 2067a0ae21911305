// Windows-only behaviour of the file layer: access lists, reparse points,
// both separators and the read-only attribute.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/crypto.h"
#include "internal/sys/fake/tempdir.h"
#include "internal/sys/fs.h"
#include "internal/sys/win32/fs_win.h"
#include "internal/sys/win32/winstr.h"

using namespace orv;
using namespace orv::sys;
namespace stdfs = std::filesystem;

namespace {

std::wstring W(const std::string& s) { return *win::toWide(s); }

void touch(const std::string& path) {
  HANDLE h = CreateFileW(W(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  WriteFile(h, "abc", 3, &n, nullptr);
  CloseHandle(h);
}

std::string sidText(PSID sid) {
  LPWSTR s = nullptr;
  if (!ConvertSidToStringSidW(sid, &s)) return "?";
  std::string out = win::fromWide(s);
  LocalFree(s);
  return out;
}

struct AclView {
  bool isProtected = false;
  std::vector<std::pair<std::string, ACCESS_MASK>> allowed;  // SID text, mask
  int other = 0;                                             // entries of any other type
  BYTE flags = 0;
};

AclView aclView(PACL dacl) {
  AclView v;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* hdr = static_cast<ACE_HEADER*>(ace);
    if (hdr->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      v.allowed.emplace_back(sidText(&a->SidStart), a->Mask);
      v.flags |= hdr->AceFlags;
    } else {
      ++v.other;
    }
  }
  return v;
}

AclView readDacl(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(W(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, &dacl, nullptr, &sd);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  if (rc != ERROR_SUCCESS) return {};
  AclView v = aclView(dacl);
  SECURITY_DESCRIPTOR_CONTROL ctl = 0;
  DWORD rev = 0;
  GetSecurityDescriptorControl(sd, &ctl, &rev);
  v.isProtected = (ctl & SE_DACL_PROTECTED) != 0;
  LocalFree(sd);
  return v;
}

// Exactly LocalSystem and Administrators with full control.
void expectPrivate(const AclView& v, BYTE inherit, const std::string& what) {
  EXPECT_EQ(v.other, 0) << what;
  ASSERT_EQ(v.allowed.size(), 2u) << what;
  EXPECT_EQ(v.allowed[0].first, "S-1-5-18") << what;
  EXPECT_EQ(v.allowed[1].first, "S-1-5-32-544") << what;
  for (auto& [sid, mask] : v.allowed)
    EXPECT_EQ(mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS)) << what << " " << sid;
  EXPECT_EQ(v.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), inherit) << what;
}

// Wine keeps no access lists on files: it answers one made from the Unix mode bits.
bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace

TEST(ProtectPrivateWin, ExactlySystemAndAdministrators) {
  constexpr BYTE kInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  for (bool isDir : {false, true}) {
    auto acl = win::privateDacl(isDir);
    ASSERT_TRUE(acl);
    ASSERT_TRUE(IsValidAcl(reinterpret_cast<PACL>(acl->data())));
    expectPrivate(aclView(reinterpret_cast<PACL>(acl->data())), isDir ? kInherit : 0,
                  isDir ? "dir acl" : "file acl");
  }

  TempDir d;
  std::string dir = d.file("settings");
  ASSERT_FALSE(mkdirAll(dir, 0700));
  std::string f = joinPath(dir, "hostkey");
  touch(f);
  struct Case {
    std::string path;
    bool isDir;
  } cases[] = {{f, false}, {dir, true}};
  for (auto& c : cases) {
    Error e = protectPrivate(c.path, c.isDir);
    ASSERT_FALSE(e) << e.text();
    if (underWine()) continue;  // nothing to read back there
    AclView v = readDacl(c.path);
    EXPECT_TRUE(v.isProtected) << c.path;
    expectPrivate(v, c.isDir ? kInherit : 0, c.path);
  }
  Error e = protectPrivate(d.file("missing"), false);
  ASSERT_TRUE(e);
  EXPECT_TRUE(isNotExist(e)) << e.text();
}

TEST(FsWin, BothSeparatorsAndErrorTexts) {
  TempDir d;
  std::string fwd = d.path() + "/sub/file";
  ASSERT_FALSE(mkdirAll(d.path() + "/sub", 0700));
  ASSERT_FALSE(writeFileAtomic(fwd, asBytes("x"), 0600));
  auto r = readFile(d.path() + "\\sub\\file");
  ASSERT_TRUE(r);
  EXPECT_EQ(asText(*r), "x");

  auto missing = readFile(d.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "open " + d.file("missing") + ": " + win::errText(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(win::errText(ERROR_FILE_NOT_FOUND).find('\n'), std::string::npos);
  EXPECT_FALSE(win::errText(ERROR_ACCESS_DENIED).empty());
  EXPECT_EQ(win::errText(0x3fffffff), "error 1073741823");

  // Text that is not UTF-8 never reaches a W call.
  auto bad = readFile(d.file("bad\xff"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("not valid UTF-8"), std::string::npos);
}

// The entry exists as the directory lists it, whatever statNoFollow says.
bool listed(const std::string& path) {
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileW(W(path).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return true;
}

TEST(FsWin, ReparsePointIsLink) {
  TempDir d;
  touch(d.file("target"));
  ASSERT_FALSE(mkdirAll(d.file("tdir"), 0700));
  struct Case {
    std::string link, target;
    DWORD flags;
  } cases[] = {{d.file("flink"), d.file("target"), 0},
               {d.file("dlink"), d.file("tdir"), SYMBOLIC_LINK_FLAG_DIRECTORY}};
  int made = 0;
  for (auto& c : cases) {
    // Wine 8 answers success without making a link.
    if (!CreateSymbolicLinkW(W(c.link).c_str(), W(c.target).c_str(), c.flags) || !listed(c.link))
      continue;
    ++made;
    auto st = statNoFollow(c.link);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(st->exists && st->isLink) << c.link;
  }
  if (made == 0) GTEST_SKIP() << "symbolic links cannot be made here";
}

TEST(Path, WindowsJoinDirBaseAbs) {
  struct Case {
    const char *path, *dir, *base;
  };
  Case cases[] = {
      {"C:\\ProgramData\\orvik-agent\\keys", "C:\\ProgramData\\orvik-agent", "keys"},
      {"C:/ProgramData/orvik-agent/keys", "C:/ProgramData/orvik-agent", "keys"},
      {"C:\\keys", "C:\\", "keys"},
      {"C:\\", "C:\\", "\\"},
      {"\\\\host\\share\\dir\\f", "\\\\host\\share\\dir", "f"},
      {"\\\\host\\share\\f", "\\\\host\\share\\", "f"},
      {"a\\b\\", "a\\b", "b"},
      {"keys", ".", "keys"},
      {"", ".", "."},
  };
  EXPECT_EQ(joinPath("C:\\a", "b"), "C:\\a\\b");
  EXPECT_EQ(joinPath("C:\\a\\", "b"), "C:\\a\\b");
  EXPECT_EQ(joinPath("C:/a/", "/b"), "C:/a/b");
  for (auto p : {"C:\\x", "C:/x", "\\\\host\\share\\x", "\\\\?\\C:\\x"})
    EXPECT_TRUE(isAbsPath(p)) << p;
  for (auto p : {"x", "C:x", "\\x", "", "C:"}) EXPECT_FALSE(isAbsPath(p)) << p;
  EXPECT_EQ(pathSeparator(), '\\');
  for (auto& c : cases) {
    EXPECT_EQ(dirName(c.path), c.dir) << c.path;
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
  }
}

TEST(WriteFileAtomic, ModeSetsOnlyTheReadOnlyAttribute) {
  TempDir d;
  // Only the read-only attribute follows from the mode here.
  struct Case {
    uint32_t mode, want;
  } cases[] = {{0600, 0666}, {0755, 0666}, {0444, 0444}};
  int i = 0;
  for (auto& c : cases) {
    std::string f = d.file("f" + std::to_string(i++));
    ASSERT_FALSE(writeFileAtomic(f, asBytes("x"), c.mode));
    auto st = statNoFollow(f);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->mode, c.want) << std::oct << c.mode;
  }
}
