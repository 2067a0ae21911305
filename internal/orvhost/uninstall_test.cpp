// The uninstall command on the host layer, against an in-memory service
// manager and temporary settings and program directories.
#include "internal/orvhost/uninstall.h"

#include <gtest/gtest.h>

#include "internal/orvhost/installfake_test.h"
#include "internal/sys/fs.h"

namespace orv::host {
namespace {

using namespace insttest;

bool exists(const std::string& p) { return sys::statNoFollow(p)->exists; }

void put(const std::string& path) {
  Error e = sys::mkdirAll(sys::dirName(path), 0700);
  ASSERT_FALSE(e) << e.text();
  e = sys::writeFileAtomic(path, asBytes(std::string("x")), 0600);
  ASSERT_FALSE(e) << e.text();
}

// A host as install leaves it: the six settings files, local.d and the
// program directory with the program and its companions.
struct Installed : Host {
  Installed() {
    for (const auto& f : kSettingsFiles) put(sys::joinPath(dataDir, f));
    EXPECT_FALSE(sys::mkdirAll(sys::joinPath(dataDir, "local.d"), 0700));
    put(sys::joinPath(programDir, "orvik-agent.exe"));
    put(sys::joinPath(programDir, "status.json"));
    put(sys::joinPath(programDir, "sub/x"));
    installed("\"prog\" run --port 6465");
  }
};

TEST(Uninstall, RemovesServiceFilesAndProgramDir) {
  Installed h;
  ASSERT_EQ(uninstall({}, h.env), 0) << h.err.text();
  EXPECT_EQ(h.out.text(), "orvik-agent: removed\n");
  EXPECT_EQ(h.err.text(), "");
  EXPECT_TRUE(h.services.at("orvik-agent").deleted);
  std::string netsh = netshPath(h.env.systemDir);
  EXPECT_EQ(h.log,
            (std::vector<std::string>{
                "stop", "delete", "run " + netsh + " | " + firewallCmdLines(netsh, "", 0).first}));
  EXPECT_FALSE(exists(h.dataDir));
  EXPECT_FALSE(exists(h.programDir));
  EXPECT_TRUE(exists(h.self));
}

TEST(Uninstall, KeepsScriptsAndForeignFiles) {
  Installed h;
  put(sys::joinPath(h.dataDir, "local.d/60/check.ps1"));
  ASSERT_EQ(uninstall({"ignored", "words"}, h.env), 0);
  std::string local = sys::joinPath(h.dataDir, "local.d");
  EXPECT_EQ(h.out.text(), "orvik-agent: kept " + local +
                              " (contains your own scripts) - remove it yourself if no longer "
                              "needed\norvik-agent: removed\n");
  for (const auto& f : kSettingsFiles) EXPECT_FALSE(exists(sys::joinPath(h.dataDir, f))) << f;
  EXPECT_TRUE(exists(sys::joinPath(local, "60/check.ps1")));

  // An administrator's own file keeps the directory, silently.
  Installed g;
  put(sys::joinPath(g.dataDir, "notes.txt"));
  ASSERT_EQ(uninstall({}, g.env), 0);
  EXPECT_EQ(g.out.text(), "orvik-agent: removed\n");
  EXPECT_FALSE(exists(sys::joinPath(g.dataDir, "local.d")));
  EXPECT_EQ(*sys::listDir(g.dataDir), std::vector<std::string>{"notes.txt"});
}

TEST(Uninstall, WarningsAndRefusals) {
  {
    // Nothing installed: no service warning, "removed" all the same.
    Host h;
    ASSERT_EQ(uninstall({}, h.env), 0);
    EXPECT_EQ(h.out.text(), "orvik-agent: removed\n");
  }
  {
    Installed h;
    h.connectErr = Error::make("Access is denied.");
    ASSERT_EQ(uninstall({}, h.env), 0);
    EXPECT_EQ(h.out.text(),
              "orvik-agent: WARNING: service manager: Access is denied.\n"
              "orvik-agent: removed\n");
    EXPECT_FALSE(exists(h.dataDir));
  }
  {
    Installed h;
    SvcState& s = h.services.at("orvik-agent");
    s.stopErr = Error::make("stuck");
    s.deleteErr = Error::make("marked for deletion");
    ASSERT_EQ(uninstall({}, h.env), 0);
    EXPECT_EQ(h.out.text(),
              "orvik-agent: WARNING: stop service: stuck\n"
              "orvik-agent: WARNING: delete service: marked for deletion\n"
              "orvik-agent: removed\n");
  }
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool elevated, haveScm;
    int rc;
    std::string err;
  } cases[] = {
      {"flag", {"--force"}, true, true, 2, ""},
      {"host build",
       {},
       true,
       false,
       1,
       "orvik-agent: ERROR: uninstall needs Windows: there is no service manager in this build\n"},
      {"not elevated", {}, false, true, 1, "orvik-agent: ERROR: please run as Administrator\n"},
  };
  for (const auto& c : cases) {
    Installed h;
    h.elevated = c.elevated;
    h.env.haveServiceManager = c.haveScm;
    EXPECT_EQ(uninstall(c.args, h.env), c.rc) << c.name;
    if (c.rc == 1) {
      EXPECT_EQ(h.err.text(), c.err) << c.name;
    }
    EXPECT_EQ(h.out.text(), "") << c.name;
    EXPECT_FALSE(h.services.at("orvik-agent").deleted) << c.name;
    EXPECT_TRUE(exists(sys::joinPath(h.dataDir, "keys"))) << c.name;
    EXPECT_TRUE(exists(sys::joinPath(h.programDir, "orvik-agent.exe"))) << c.name;
  }
}

TEST(Uninstall, FromTheInstalledFileRemovesTheDirectoryLater) {
  EXPECT_EQ(
      delayedRemoveCmdLine("C:\\Windows\\System32\\cmd.exe", "C:\\Program Files\\orvik-agent"),
      "\"C:\\Windows\\System32\\cmd.exe\" /d /c ping -n 3 127.0.0.1 >nul & rd /s /q "
      "\"C:\\Program Files\\orvik-agent\"");
  struct Case {
    Error startErr;
    bool said;  // "remove %s yourself: %v"
  } cases[] = {{{}, false}, {Error::make("not found"), true}};
  for (const auto& c : cases) {
    Installed h;
    h.self = sys::joinPath(h.programDir, "orvik-agent.exe");
    h.startErr = c.startErr;
    ASSERT_EQ(uninstall({}, h.env), 0);
    // Everything but the running file is gone now.
    EXPECT_EQ(*sys::listDir(h.programDir), std::vector<std::string>{"orvik-agent.exe"});
    std::string cmdExe = sys::joinPath(h.env.systemDir, "cmd.exe");
    ASSERT_FALSE(h.log.empty());
    EXPECT_EQ(h.log.back(), "detached " + cmdExe + " | " +
                                delayedRemoveCmdLine(cmdExe, h.programDir) + " | 134217736");
    std::string want =
        c.said ? "orvik-agent: remove " + h.programDir + " yourself: not found\n" : "";
    EXPECT_EQ(h.out.text(), want + "orvik-agent: removed\n");
  }
}

TEST(Uninstall, UnsafeDirectoryNamesAreLeftToTheAdministrator) {
  for (char c : std::string(kCmdUnsafe)) {
#ifdef _WIN32
    // Windows allows none of these in a name: no such directory can exist there.
    if (std::string_view("\"|<>").find(c) != std::string_view::npos) continue;
#endif
    Host h;
    h.programDir = h.tmp.file(std::string("agent") + c + "dir");
    h.env.programDir = h.programDir;
    put(sys::joinPath(h.programDir, "orvik-agent.exe"));
    put(sys::joinPath(h.programDir, "orvik-agent.exe.old"));
    // The running file, named with other case: still the same file.
    h.self = sys::joinPath(h.programDir, "ORVIK-AGENT.EXE");
    ASSERT_EQ(uninstall({}, h.env), 0);
    EXPECT_EQ(h.out.text(),
              "orvik-agent: remove " + h.programDir + " yourself\norvik-agent: removed\n")
        << c;
    for (const auto& l : h.log) EXPECT_FALSE(l.starts_with("detached")) << c;
    EXPECT_EQ(*sys::listDir(h.programDir), std::vector<std::string>{"orvik-agent.exe"}) << c;
  }
}

}  // namespace
}  // namespace orv::host

namespace orv::host {
namespace {

TEST(Uninstall, PackageInstalledIsLeftToMsiexec) {
  Installed h;
  h.env.installedPackage = [] { return std::optional<std::string>("{1234}"); };
  EXPECT_EQ(uninstall({}, h.env), 1);
  EXPECT_EQ(h.err.text(),
            "orvik-agent: ERROR: installed by the Windows Installer package {1234}: remove it with "
            "msiexec /x {1234} (or in Apps & features)\n");
  EXPECT_TRUE(exists(sys::joinPath(h.dataDir, "keys")));
  EXPECT_TRUE(h.log.empty());
}

TEST(Uninstall, PackageRemovalLeavesItsFileAndKeepsSettingsForAnUpgrade) {
  Installed h;
  h.self = sys::joinPath(h.programDir, "orvik-agent.exe");
  h.env.installedPackage = [] { return std::optional<std::string>("{1234}"); };
  put(sys::joinPath(h.programDir, kUpgradeMarker));
  EXPECT_EQ(msiUninstall({}, h.env), 0);
  EXPECT_EQ(h.out.text(), "orvik-agent: a newer package replaces this one: settings kept\n");
  EXPECT_TRUE(exists(sys::joinPath(h.dataDir, "hostkey")));

  ASSERT_FALSE(sys::removeFile(sys::joinPath(h.programDir, kUpgradeMarker)));
  Capture out;
  h.env.out = out.file();
  EXPECT_EQ(msiUninstall({}, h.env), 0);
  EXPECT_EQ(out.text(), "orvik-agent: removed\n");
  EXPECT_FALSE(exists(sys::joinPath(h.dataDir, "hostkey")));
  // Windows Installer removes the program file and the directory.
  EXPECT_TRUE(exists(h.self));
  EXPECT_FALSE(exists(sys::joinPath(h.programDir, "status.json")));
  for (const auto& l : h.log) EXPECT_EQ(l.find("cmd.exe"), std::string::npos) << l;
}

}  // namespace
}  // namespace orv::host
