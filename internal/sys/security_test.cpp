// The security layer on this platform: no-follow opens, owners, access
// entries, directories created and re-secured from SDDL texts.
#include "internal/sys/security.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "internal/sys/fake/tempdir.h"
#include "internal/sys/fs.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace orv;
using namespace orv::sys;

namespace {

const char* kInstall = "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
const char* kProgram = "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
const char* kService = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";

Security securityOf(const std::string& path) {
  auto h = openNoFollow(path, OpenMode::Examine);
  EXPECT_TRUE(h) << (h ? "" : h.error().text());
  if (!h) return {};
  auto s = handleSecurity(*h, true);
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? *s : Security{};
}

// Allowed entries that grant any of mask, by SID.
std::vector<std::string> granted(const Security& s, uint32_t mask) {
  std::vector<std::string> out;
  for (const auto& e : s.dacl)
    if (e.type == 0 && (e.mask & mask) && !(e.flags & kInheritOnlyAce)) out.push_back(e.sid);
  std::sort(out.begin(), out.end());
  return out;
}

constexpr uint32_t kWriteData = 0x2;
constexpr uint32_t kReadData = 0x1;

}  // namespace

TEST(Security, MissingEntryIsNotExist) {
  TempDir d;
  for (auto mode : {OpenMode::Examine, OpenMode::Directory, OpenMode::ScriptRun}) {
    auto h = openNoFollow(d.file("absent"), mode);
    ASSERT_FALSE(h);
    EXPECT_TRUE(isNotExist(h.error())) << h.error().text();
    auto h2 = openNoFollow(joinPath(d.file("absent"), "below"), mode);
    ASSERT_FALSE(h2);
    EXPECT_TRUE(isNotExist(h2.error())) << h2.error().text();
  }
}

TEST(Security, AttributesOfFileAndDirectory) {
  TempDir d;
  ASSERT_FALSE(writeFileAtomic(d.file("f"), ByteView(), 0600));
  for (auto mode : {OpenMode::Examine, OpenMode::Directory}) {
    auto hd = openNoFollow(d.path(), mode);
    ASSERT_TRUE(hd) << hd.error().text();
    auto a = handleAttrs(*hd);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->isDir);
    EXPECT_FALSE(a->isReparse);
  }
  auto hf = openNoFollow(d.file("f"), OpenMode::ScriptRun);
  ASSERT_TRUE(hf) << hf.error().text();
  auto a = handleAttrs(*hf);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->isDir);
  EXPECT_FALSE(a->isReparse);
}

#ifdef _WIN32
TEST(Security, AHeldScriptCanBeNeitherWrittenNorRenamedNorDeleted) {
  // What lets a local check start by path the very file it checked.
  TempDir d;
  ASSERT_FALSE(writeFileAtomic(d.file("s.exe"), ByteView(), 0600));
  ASSERT_FALSE(writeFileAtomic(d.file("other.exe"), ByteView(), 0600));
  auto held = openNoFollow(d.file("s.exe"), OpenMode::ScriptRun);
  ASSERT_TRUE(held) << held.error().text();
  std::wstring s = std::filesystem::path(d.file("s.exe")).wstring();
  std::wstring other = std::filesystem::path(d.file("other.exe")).wstring();
  HANDLE w = CreateFileW(s.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(w, INVALID_HANDLE_VALUE);
  if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
  EXPECT_FALSE(MoveFileExW(s.c_str(), (s + L".moved").c_str(), 0));
  EXPECT_FALSE(MoveFileExW(other.c_str(), s.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(DeleteFileW(s.c_str()));
  held->close();
  EXPECT_TRUE(MoveFileExW(other.c_str(), s.c_str(), MOVEFILE_REPLACE_EXISTING));
}
#endif

TEST(Security, CreatedDirectoriesCarryTheirAccessList) {
  TempDir d;
  struct Case {
    const char* sddl;
    bool usersRead;
  } cases[] = {{kInstall, false}, {kProgram, true}, {kService, false}};
  int n = 0;
  for (const auto& c : cases) {
    std::string p = d.file("dir" + std::to_string(n++));
    ASSERT_FALSE(createDirSddl(p, c.sddl)) << c.sddl;
    Security s = securityOf(p);
    EXPECT_FALSE(s.daclErr) << s.daclErr.text();
    EXPECT_FALSE(s.nullDacl);
    auto writers = granted(s, kWriteData);
    auto readers = granted(s, kReadData);
    auto has = [](const std::vector<std::string>& v, const char* sid) {
      return std::find(v.begin(), v.end(), sid) != v.end();
    };
#ifdef _WIN32
    // Wine keeps no owner, protection flag or group entry of its own (it
    // answers from the POSIX mode), so only this holds there: SYSTEM writes,
    // Users and Everyone never.
    EXPECT_TRUE(has(writers, kSidLocalSystem)) << c.sddl;
    EXPECT_FALSE(has(writers, kSidUsers) || has(writers, kSidEveryone)) << c.sddl;
    (void)readers;
#else
    EXPECT_TRUE(s.isProtected) << c.sddl;
    EXPECT_EQ(writers, std::vector<std::string>{s.owner}) << c.sddl;
    EXPECT_EQ(has(readers, kSidEveryone), c.usersRead) << c.sddl;
#endif
    // A second creation is refused as already existing.
    Error again = createDirSddl(p, c.sddl);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again.is(errAlreadyExists())) << again.text();
  }
}

TEST(Security, SetSecurityNarrowsAWidenedDirectory) {
  TempDir d;
  std::string p = d.file("wide");
  ASSERT_FALSE(mkdirAll(p, 0700));
#ifndef _WIN32
  ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
  EXPECT_EQ(granted(securityOf(p), kWriteData).size(), 3u);
#endif
  ASSERT_FALSE(setSecuritySddl(p, kInstall));
#ifndef _WIN32
  // (Wine accepts the new list but keeps answering from the POSIX mode.)
  Security s = securityOf(p);
  EXPECT_TRUE(s.isProtected);
  EXPECT_EQ(granted(s, kWriteData), std::vector<std::string>{s.owner});
#endif
  Error noDacl = setSecuritySddl(p, "O:BA");
  ASSERT_TRUE(noDacl);
  EXPECT_TRUE(noDacl.is(errObjectNotFound())) << noDacl.text();
}

TEST(Security, AccountNames) {
  EXPECT_EQ(lookupAccount(kSidLocalSystem).value_or("?"), "NT AUTHORITY\\SYSTEM");
  EXPECT_EQ(lookupAccount(kSidAdministrators).value_or("?"), "BUILTIN\\Administrators");
  EXPECT_FALSE(lookupAccount("not a sid"));
  auto me = processUserSid();
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->rfind("S-1-", 0), 0u) << *me;
  EXPECT_TRUE(lookupAccount(*me)) << *me;
}

TEST(Security, RemoveDirOnlyWhenEmpty) {
  TempDir d;
  std::string p = d.file("sub");
  ASSERT_FALSE(mkdirAll(p, 0700));
  ASSERT_FALSE(writeFileAtomic(joinPath(p, "x"), ByteView(), 0600));
  EXPECT_TRUE(removeDir(p));
  ASSERT_FALSE(removeFile(joinPath(p, "x")));
  EXPECT_FALSE(removeDir(p));
  auto st = statNoFollow(p);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->exists);
}

TEST(Security, OwnerHookStandsForTheOwner) {
  TempDir d;
  detail::setOwnerHook([&](const std::string& path, const std::string& owner) {
    return path == d.path() ? std::string(kSidUsers) : owner;
  });
  EXPECT_EQ(securityOf(d.path()).owner, kSidUsers);
  detail::setOwnerHook({});
  EXPECT_NE(securityOf(d.path()).owner, kSidUsers);
}

// The seam cannot be undone, and no other test of this program asks.
TEST(Security, PretendNotElevatedHoldsFromThenOn) {
  EXPECT_EQ(isElevated(), detail::tokenElevated());
  detail::pretendNotElevated();
  EXPECT_FALSE(isElevated());
}

#ifndef _WIN32
TEST(Security, HostLinksAreReparsePointsAndModesAreEntries) {
  TempDir d;
  ASSERT_FALSE(mkdirAll(d.file("target"), 0700));
  ASSERT_EQ(::symlink(d.file("target").c_str(), d.file("link").c_str()), 0);
  for (auto mode : {OpenMode::Examine, OpenMode::Directory, OpenMode::ScriptRun}) {
    auto h = openNoFollow(d.file("link"), mode);
    ASSERT_TRUE(h) << h.error().text();
    auto a = handleAttrs(*h);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->isReparse);
  }
  // Write for others on a sticky directory adds entries but removes nothing.
  std::string sticky = d.file("sticky");
  ASSERT_FALSE(mkdirAll(sticky, 0700));
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  Security s = securityOf(sticky);
  EXPECT_EQ(granted(s, 0x40).size(), 1u);  // only the owner may delete children
  EXPECT_EQ(granted(s, kWriteData).size(), 3u);
  EXPECT_EQ(s.owner, ::geteuid() == 0 ? std::string(kSidLocalSystem)
                                      : "S-1-22-1-" + std::to_string(::geteuid()));
}
#endif
