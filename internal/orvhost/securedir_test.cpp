// Secure directories on the host layer: the owner is the uid (made foreign
// for a fixture through the owner hook), links are reparse points.
#include "internal/orvhost/securedir.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <map>

#include "internal/sys/fake/tempdir.h"
#include "internal/sys/fs.h"

namespace orv::host {
namespace {

#ifndef _WIN32
const std::string kStranger = "S-1-22-1-65534";

// Every path under the fixture is owned by LocalSystem unless listed.
class Owners {
 public:
  Owners() {
    sys::detail::setOwnerHook([this](const std::string& path, const std::string&) {
      auto it = owners_.find(path);
      return it == owners_.end() ? std::string(sys::kSidLocalSystem) : it->second;
    });
  }
  ~Owners() { sys::detail::setOwnerHook({}); }
  void set(const std::string& path, const std::string& sid) { owners_[path] = sid; }

 private:
  std::map<std::string, std::string> owners_;
};

mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void mkdirMode(const std::string& p, mode_t m) {
  ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
  ASSERT_EQ(::chmod(p.c_str(), m), 0) << p;
}

void touch(const std::string& p) { ASSERT_FALSE(sys::writeFileAtomic(p, ByteView(), 0600)); }

std::string foreignText(const std::string& path, const std::string& sid) {
  return path + " is owned by " + accountName(sid) +
         ", not by SYSTEM or Administrators - someone else may have put keys there; check its "
         "contents, delete it and run install again";
}

std::string linkText(const std::string& path) {
  return path + " is a link (symlink or junction) - remove it and run install again";
}

TEST(PrepareDir, Fixtures) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, Owners&)> setup;
    // Expected error text from the directory path (empty: success).
    std::function<std::string(const std::string& dir)> want;
    mode_t modeAfter;  // 0: not checked
  };
  Case cases[] = {
      {"absent", [](const std::string&, Owners&) {}, [](auto&) { return ""; }, 0700},
      {"absent with missing parents", [](const std::string&, Owners&) {}, [](auto&) { return ""; },
       0700},
      {"foreign and empty is replaced",
       [](const std::string& d, Owners& o) {
         mkdirMode(d, 0777);
         o.set(d, kStranger);
       },
       [](auto&) { return ""; }, 0700},
      {"foreign with a file",
       [](const std::string& d, Owners& o) {
         mkdirMode(d, 0777);
         touch(sys::joinPath(d, "planted"));
         o.set(d, kStranger);
       },
       [](const std::string& d) { return foreignText(d, kStranger); }, 0777},
      {"owned by TrustedInstaller is foreign",
       [](const std::string& d, Owners& o) {
         mkdirMode(d, 0755);
         touch(sys::joinPath(d, "x"));
         o.set(d, sys::kSidTrustedInstaller);
       },
       [](const std::string& d) { return foreignText(d, sys::kSidTrustedInstaller); }, 0755},
      {"a link",
       [](const std::string& d, Owners&) {
         mkdirMode(d + "-target", 0700);
         ASSERT_EQ(::symlink((d + "-target").c_str(), d.c_str()), 0);
       },
       [](const std::string& d) { return linkText(d); }, 0},
      {"a file", [](const std::string& d, Owners&) { touch(d); },
       [](const std::string& d) {
         return d + " is not a directory - remove it and run install again";
       },
       0},
      {"good directory with widened access",
       [](const std::string& d, Owners&) {
         mkdirMode(d, 0777);
         touch(sys::joinPath(d, "keys"));
         mkdirMode(sys::joinPath(d, "local.d"), 0777);
       },
       [](auto&) { return ""; }, 0700},
      {"foreign keys",
       [](const std::string& d, Owners& o) {
         mkdirMode(d, 0700);
         touch(sys::joinPath(d, "keys"));
         o.set(sys::joinPath(d, "keys"), kStranger);
       },
       [](const std::string& d) { return foreignText(sys::joinPath(d, "keys"), kStranger); }, 0700},
      {"hostkey is a link",
       [](const std::string& d, Owners&) {
         mkdirMode(d, 0700);
         touch(d + "-elsewhere");
         ASSERT_EQ(::symlink((d + "-elsewhere").c_str(), sys::joinPath(d, "hostkey").c_str()), 0);
       },
       [](const std::string& d) { return linkText(sys::joinPath(d, "hostkey")); }, 0700},
      {"foreign entry not in the list is left alone",
       [](const std::string& d, Owners& o) {
         mkdirMode(d, 0700);
         touch(sys::joinPath(d, "agent.log"));
         o.set(sys::joinPath(d, "agent.log"), kStranger);
       },
       [](auto&) { return ""; }, 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys::TempDir t;
    Owners owners;
    std::string dir = std::string(c.name).find("parents") != std::string::npos
                          ? sys::joinPath(sys::joinPath(t.path(), "a/b"), "orvik-agent")
                          : t.file("orvik-agent");
    c.setup(dir, owners);
    Error e = prepareDir(dir, kSddlSettingsInstall, kSettingsEntries, trustedOwner);
    EXPECT_EQ(e.text(), c.want(dir));
    if (c.modeAfter) {
      EXPECT_EQ(modeOf(dir), c.modeAfter);
    }
    if (e.text().find("is owned by") != std::string::npos) {
      EXPECT_TRUE(isForeignOwner(e));
    }
  }
}

TEST(PrepareDir, ProgramDirectoryIsReadableByUsers) {
  sys::TempDir t;
  Owners owners;
  std::string dir = t.file("prog");
  ASSERT_FALSE(prepareDir(dir, kSddlProgramInstall, {}, trustedOwner));
  EXPECT_EQ(modeOf(dir), 0755u);
}

#endif

// The texts as they stand, and what each gives on a directory made with
// it: the owning account writes, and only the program directory may be
// read by users (the whole access list under Wine and on the host build:
// Security.CreatedDirectoriesCarryTheirAccessList).
TEST(SecureDir, TheThreeAccessListsAndWhatTheyGive) {
  EXPECT_STREQ(kSddlSettingsInstall, "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_STREQ(kSddlProgramInstall,
               "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
  EXPECT_STREQ(kSddlSettingsService, "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)");
  if (!sys::ownersKept())
    GTEST_SKIP() << "Wine keeps no access list it is given: it answers full access for SYSTEM "
                    "and the running account";
  sys::TempDir t;
  struct Case {
    const char* sddl;
    bool usersRead;
  } cases[] = {
      {kSddlSettingsInstall, false}, {kSddlProgramInstall, true}, {kSddlSettingsService, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sddl);
    std::string p = t.file("d" + std::to_string(n++));
    ASSERT_FALSE(sys::createDirSddl(p, c.sddl));
    auto h = sys::openNoFollow(p, sys::OpenMode::Examine);
    ASSERT_TRUE(h);
    auto sd = sys::handleSecurity(*h, true);
    ASSERT_TRUE(sd);
    bool users = false, owner = false, everyone = false;
    std::string aces;
    for (const auto& a : sd->dacl) {
      aces += " " + a.sid + "/" + std::to_string(a.type) + "/" + std::to_string(a.mask);
      if (a.type != 0) continue;
      users |= a.sid == sys::kSidUsers && (a.mask & 0x1);
      owner |= (a.sid == sys::kSidLocalSystem || a.sid == sd->owner) && (a.mask & 0x2);
      everyone |= a.sid == sys::kSidEveryone && (a.mask & 0x1);
    }
    EXPECT_TRUE(owner);
    // The host build gives the group and others the same read bits.
    EXPECT_EQ(users || everyone, c.usersRead) << aces;
  }
}

TEST(AccountName, Forms) {
  EXPECT_EQ(accountName(""), "unknown");
  EXPECT_EQ(accountName(sys::kSidAdministrators), "BUILTIN\\Administrators");
  EXPECT_EQ(accountName("S-1-5-21-1-2-3-4"), "S-1-5-21-1-2-3-4");
  EXPECT_TRUE(trustedOwner(sys::kSidLocalSystem));
  EXPECT_TRUE(trustedOwner(sys::kSidAdministrators));
  EXPECT_FALSE(trustedOwner(sys::kSidTrustedInstaller));
  EXPECT_FALSE(trustedOwner(sys::kSidOwnerRights));
  EXPECT_FALSE(trustedOwner(""));
}

#ifndef _WIN32
TEST(EnsureDataDir, CreatesMissingLeavesExisting) {
  sys::TempDir t;
  std::string fresh = sys::joinPath(t.file("p/q"), "orvik-agent");
  ASSERT_FALSE(ensureDataDir(fresh));
  EXPECT_EQ(modeOf(fresh), 0700u);
  // An existing directory is used as it is, weak or not, and so is a link.
  std::string weak = t.file("weak");
  mkdirMode(weak, 0777);
  ASSERT_FALSE(ensureDataDir(weak));
  EXPECT_EQ(modeOf(weak), 0777u);
  ASSERT_EQ(::symlink(weak.c_str(), t.file("link").c_str()), 0);
  ASSERT_FALSE(ensureDataDir(t.file("link")));
  struct stat st {};
  ASSERT_EQ(::lstat(t.file("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(ServiceDataDir, InstallRules) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, Owners&)> setup;
    const char* why;  // nullptr: passes
  };
  Case cases[] = {
      {"secured", [](const std::string& d, Owners&) { mkdirMode(d, 0700); }, nullptr},
      {"administrators may write",
       [](const std::string& d, Owners&) {
         mkdirMode(d, 0770);
         ASSERT_EQ(::chown(d.c_str(), ::geteuid(), 0), 0);
       },
       nullptr},
      {"readable by everyone", [](const std::string& d, Owners&) { mkdirMode(d, 0755); }, nullptr},
      {"writable by everyone", [](const std::string& d, Owners&) { mkdirMode(d, 0777); },
       "writable by Everyone"},
      {"foreign owner",
       [](const std::string& d, Owners& o) {
         mkdirMode(d, 0700);
         o.set(d, kStranger);
       },
       "owned by "},
      {"a link",
       [](const std::string& d, Owners&) {
         mkdirMode(d + "-t", 0700);
         ASSERT_EQ(::symlink((d + "-t").c_str(), d.c_str()), 0);
       },
       "it is a link (symlink or junction)"},
      {"a file", [](const std::string& d, Owners&) { touch(d); }, "it is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys::TempDir t;
    Owners owners;
    std::string dir = t.file("orvik-agent");
    c.setup(dir, owners);
    Error e = checkServiceDataDir(dir);
    if (!c.why) {
      EXPECT_FALSE(e) << e.text();
      continue;
    }
    std::string prefix = "settings directory " + dir + " is not safe for the service: ";
    EXPECT_EQ(e.text().rfind(prefix + c.why, 0), 0u) << e.text();
    EXPECT_NE(e.text().find(" - run install to secure it"), std::string::npos) << e.text();
  }
}

#else
TEST(PrepareDir, HostModes) {
  GTEST_SKIP() << "the cases set POSIX modes and owners, which only the host build reads as "
                  "access entries; the secured directories of the .exe are tested by installing "
                  "it under Wine (tests/test_install.py)";
}
#endif

}  // namespace
}  // namespace orv::host
