/*
 * Tests the access rules on two levels. Judgement passes hand-built owners and access lists
 * straight to checkSD, and ScriptTypes tries the extension filter on plain strings. The remaining
 * cases create files, folders and links in a temporary directory and run checkScript or checkDir
 * over them. Expected errors are compared as exact text, where an empty text means the input
 * passes. On Windows a single skipped case takes the place of all these.
 */
#ifndef _WIN32
#include "internal/orvagent/local/localtrust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "internal/orvagent/local/localfixture_test.h"
#include "internal/sys/fs.h"

namespace orv::agent {
namespace {

using sys::AccessEntry;
using sys::Security;

// Shares the bits 0x10006 with kStrictMask (0x500D0046), so an allow entry with this mask counts
// as write access.
constexpr uint32_t kModify = 0x1301BF;
constexpr uint32_t kFull = 0x1F01FF;
// Has no bit in common with kStrictMask, so checkSD passes over such an entry whoever it names.
constexpr uint32_t kReadExec = 0x1200A9;
const char* kAuthUsers = "S-1-5-11";

TEST(LocalTrust, Judgement) {
  auto allow = [](const char* sid, uint32_t mask, uint8_t flags = 0) {
    return AccessEntry{.type = 0, .flags = flags, .mask = mask, .sid = sid};
  };
  struct Case {
    const char* name;
    Security sd;
    uint32_t mask;
    std::string want;  // "" passes
  };
  Security bad;
  bad.owner = sys::kSidLocalSystem;
  bad.daclErr = Error::make("boom");
  Security null;
  null.owner = sys::kSidAdministrators;
  null.nullDacl = true;
  // The first two entries pass, one for its SID and one for its mask, so the error names index 2,
  // counted from zero.
  Security entryErr;
  entryErr.owner = sys::kSidLocalSystem;
  entryErr.dacl = {allow(sys::kSidLocalSystem, kFull), allow(sys::kSidUsers, kReadExec),
                   AccessEntry{.err = Error::make("bad entry")}};
  // The mask alone decides several rows. Right 0x4 is part of 0x500D0046 but not of 0x100D0040, so
  // the same entry is refused on the directory itself and passes on an ancestor. 0x40000000 is in
  // the strict mask, while 0x110 shares no bit with it. The inherit-only row passes despite
  // kModify because checkSD skips the entry before it looks at the mask.
  const Case cases[] = {
      {"no owner", Security{}, kStrictMask, "owner unknown"},
      {"user owner", Security{.owner = sys::kSidUsers}, kStrictMask,
       "owned by BUILTIN\\Users (not SYSTEM or Administrators)"},
      {"trusted installer, empty list", Security{.owner = sys::kSidTrustedInstaller}, kStrictMask,
       ""},
      {"unreadable list", bad, kStrictMask, "access list: boom"},
      {"null list", null, kStrictMask, "no access list - everyone has full access"},
      {"entry unreadable", entryErr, kStrictMask, "access list entry 2: bad entry"},
      {"users modify",
       Security{.owner = sys::kSidLocalSystem, .dacl = {allow(sys::kSidUsers, kModify)}},
       kStrictMask, "writable by BUILTIN\\Users"},
      {"users modify inherit-only",
       Security{.owner = sys::kSidLocalSystem,
                .dacl = {allow(sys::kSidUsers, kModify, sys::kInheritOnlyAce | 0x3)}},
       kStrictMask, ""},
      {"users read",
       Security{.owner = sys::kSidLocalSystem, .dacl = {allow(sys::kSidUsers, kReadExec)}},
       kStrictMask, ""},
      {"creator owner, owner rights, admins",
       Security{.owner = sys::kSidAdministrators,
                .dacl = {allow(sys::kSidCreatorOwner, kFull), allow(sys::kSidOwnerRights, kFull),
                         allow(sys::kSidAdministrators, kFull)}},
       kStrictMask, ""},
      {"create folders on an ancestor",
       Security{.owner = sys::kSidLocalSystem, .dacl = {allow(kAuthUsers, 0x4)}}, kAncestorMask,
       ""},
      {"create folders on the directory itself",
       Security{.owner = sys::kSidLocalSystem, .dacl = {allow(kAuthUsers, 0x4)}}, kStrictMask,
       std::string("writable by ") + sidName(kAuthUsers)},
      {"everyone full on an ancestor",
       Security{.owner = sys::kSidLocalSystem, .dacl = {allow(sys::kSidEveryone, kFull)}},
       kAncestorMask, "writable by Everyone"},
      {"generic write",
       Security{.owner = sys::kSidLocalSystem, .dacl = {allow(sys::kSidEveryone, 0x40000000)}},
       kStrictMask, "writable by Everyone"},
      {"write attributes only",
       Security{.owner = sys::kSidLocalSystem, .dacl = {allow(sys::kSidEveryone, 0x100 | 0x10)}},
       kStrictMask, ""},
      {"deny entries grant nothing",
       Security{.owner = sys::kSidLocalSystem,
                .dacl = {AccessEntry{.type = 1, .mask = kFull, .sid = sys::kSidEveryone}}},
       kStrictMask, ""},
      {"object entry",
       Security{.owner = sys::kSidLocalSystem,
                .dacl = {AccessEntry{.type = 5, .mask = kModify, .sid = sys::kSidLocalSystem}}},
       kStrictMask, "access list entry of type 5 grants write access - not supported"},
      {"callback entry without write",
       Security{.owner = sys::kSidLocalSystem,
                .dacl = {AccessEntry{.type = 9, .mask = kReadExec, .sid = sys::kSidEveryone}}},
       kStrictMask, ""},
      {"entry without SID", Security{.owner = sys::kSidLocalSystem, .dacl = {allow("", kModify)}},
       kStrictMask, "writable by "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkSD(c.sd, c.mask).text(), c.want);
  }
}

TEST(LocalTrust, ScriptTypes) {
  struct C {
    const char* path;
    const char* ext;
  };
  // In the last two rows the dot belongs to a folder, once with each kind of separator, so no
  // extension is found.
  const C cases[] = {
      {"/d/check.PS1", ".ps1"}, {"/d/a.bat", ".bat"},     {"C:\\d\\a.CMD", ".cmd"},
      {"/d/a.exe", ".exe"},     {"/d/check.vbs", ""},     {"/d/check", ""},
      {"/d/x.ps1/check", ""},   {"C:\\x.ps1\\check", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(scriptExt(c.path), c.ext) << c.path;
}

// Files made in a temporary directory; the test's own account stands for
// LocalSystem unless a path is marked as owned by someone else.
TEST(LocalTrust, FilesOnDisk) {
  LocalFixture fx;
  std::string d = fx.mkdir("local.d", 0755);
  fx.write("local.d/good.ps1", "", 0644);
  fx.write("local.d/check.PS1", "", 0644);
  fx.write("local.d/check.vbs", "", 0644);
  fx.write("local.d/noext", "", 0644);
  // A folder named like a script: its extension must not count for the file inside it.
  fx.mkdir("local.d/x.ps1", 0755);
  fx.write("local.d/x.ps1/inner", "", 0644);
  fx.write("local.d/disk (C).bat", "", 0644);
  fx.write("local.d/disk (C).ps1", "", 0644);
  // Mode 0646 adds write access for others, which is all that sets this file apart from good.ps1.
  fx.write("local.d/world.ps1", "", 0646);
  fx.write("local.d/foreign.ps1", "", 0644);
  fx.foreign(fx.path("local.d/foreign.ps1"));
  fx.mkdir("elsewhere", 0755);
  fx.write("elsewhere/target.ps1", "", 0644);
  // The link is resolved and its target judged, so a link that leads out of local.d passes when
  // the target and the folders above it do.
  fx.symlink(fx.path("elsewhere/target.ps1"), "local.d/linked.ps1");
  fx.mkdir("open", 0777);
  fx.write("open/t.ps1", "", 0644);
  // The target's own mode is fine, but its folder has mode 0777, so the error names that folder
  // and not the script.
  fx.symlink(fx.path("open/t.ps1"), "local.d/weak.ps1");
  // With a valid script extension the folder gets past the extension test and is refused for its
  // kind instead.
  fx.mkdir("local.d/sub.ps1", 0755);

  struct Case {
    const char* name;
    std::string want;  // "" passes
  };
  const Case cases[] = {
      {"good.ps1", ""},
      {"check.PS1", ""},
      {"check.vbs", kUnsupportedType},
      {"noext", kUnsupportedType},
      {"x.ps1/inner", kUnsupportedType},
      {"disk (C).bat", "path contains characters cmd.exe interprets (&|<>^%!\"())"},
      {"disk (C).ps1", ""},
      {"world.ps1", "writable by Everyone"},
      {"foreign.ps1", "owned by nobody (not SYSTEM or Administrators)"},
      {"linked.ps1", ""},
      {"weak.ps1", fx.path("open") + ": writable by Everyone"},
      {"sub.ps1", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = checkScript(d + "/" + c.name);
    EXPECT_EQ(r ? "" : r.error().text(), c.want);
  }
  auto linked = checkScript(d + "/linked.ps1");
  ASSERT_TRUE(linked);
  // The result is the link's target, the resolved path that openScript expects before a run.
  EXPECT_EQ(*linked, fx.path("elsewhere/target.ps1"));
}

TEST(LocalTrust, DirectoriesAndAncestors) {
  LocalFixture fx;
  fx.mkdir("good", 0755);
  fx.mkdir("grp", 0775);
  // Gives the folder to another group, so that the group write bit in 0775 has to be reported
  // under that group's name.
  fx.chgrp(fx.path("grp"));
  fx.mkdir("open", 0777);
  // Its own mode passes; the refusal comes from the parent, which checkAncestors reaches next.
  fx.mkdir("open/inner", 0755);
  fx.mkdir("sticky", 01777);
  fx.mkdir("sticky/inner", 0755);
  fx.symlink(fx.path("good"), "linkdir");
  fx.write("file", "", 0644);

  struct Case {
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {"good", ""},
      {"grp", "writable by " + fx.otherGroupName()},
      {"open/inner", fx.path("open") + ": writable by Everyone"},
      // Others may add entries to a sticky directory but not remove theirs.
      {"sticky/inner", ""},
      {"linkdir", "is a link or reparse point"},
      {"file", "not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkDir(fx.path(c.name)).text(), c.want);
  }
  // The error keeps its not-found kind through checkDir, so a caller can tell a missing directory
  // from a refused one.
  EXPECT_TRUE(sys::isNotExist(checkDir(fx.path("missing"))));
}

}  // namespace
}  // namespace orv::agent

#else
#include <gtest/gtest.h>

TEST(LocalTrust, HostOnly) {
  GTEST_SKIP() << "the cases set POSIX modes and owners, which only the host build reads as access "
                  "entries; Windows ACLs are tested by local/win32/localcheck_test.cpp";
}
#endif
