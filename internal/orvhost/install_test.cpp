// The install command on the host layer, against an in-memory service
// manager and temporary settings and program directories.
#include "internal/orvhost/install.h"

#include <gtest/gtest.h>

#include "internal/orvagent/shared/hostkey.h"
#include "internal/orvhost/installfake_test.h"
#include "internal/orvhost/securedir.h"
#include "internal/sys/cmdline_cases_test.h"
#include "internal/sys/fake/textfile.h"
#include "internal/sys/fs.h"

namespace orv::host {
namespace {

using namespace insttest;

// Sixteen characters, the same length as the second token in WritePushTargets. The push tests join
// it to a host as token@host:port, the form that --connect takes.
const std::string kTok = "abcdefghij012345";

// Any read failure gives "<missing>", so a test can compare content and absence with the same
// EXPECT_EQ. An unreadable file looks the same as an absent one here.
std::string read(const std::string& path) {
  auto d = sys::readFile(path);
  return d ? std::string(asText(*d)) : "<missing>";
}
// An Error tests true when it holds a failure, hence ASSERT_FALSE for success throughout these
// tests. A failed assertion in this helper returns only from the helper: the test is marked as
// failed but goes on running.
void write(const std::string& path, const std::string& text) {
  ASSERT_FALSE(sys::writeFileAtomic(path, asBytes(text), 0600));
}

// Each row has one bad input at most, so its message shows which check refused it. A commented-out
// key is not "missing": the text is not blank but holds no key, which gives "exactly one key
// expected". The \x7f literal is split in two because d and e are hex digits and would be read as
// part of the escape.
TEST(InstallArgs, Checks) {
  struct Case {
    std::string key;
    int port;
    std::string want;  // the trimmed key, or "ERR:" + the error
  } cases[] = {
      {"  " + kKey + " node\t\n", 6465, kKey + " node"},
      {kKey, 1, kKey},
      {kKey, 65535, kKey},
      {"", 6465, "ERR:--key is missing (public key of the node)"},
      {" \t\n", 6465, "ERR:--key is missing (public key of the node)"},
      {kKey + "\n" + kOtherKey, 6465, "ERR:--key: exactly one key expected"},
      // A second line is refused whatever it holds: nothing may ride along.
      {kKey + " node\n# note", 6465, "ERR:--key: exactly one key expected"},
      {kKey + " node\rcommand=\"x\" " + kOtherKey, 6465, "ERR:--key: exactly one key expected"},
      {kKey + " no\x1b[2Jde", 6465, "ERR:--key: control character in key"},
      {kKey + " no\x7f"
              "de",
       6465, "ERR:--key: control character in key"},
      {"# " + kKey, 6465, "ERR:--key: exactly one key expected"},
      {"ssh-ed25519 AAAA node", 6465, "ERR:--key: line 1: "},
      {"ssh-ed25519 " + std::string(20000, 'A'), 6465, "ERR:--key: line 1: "},
      {kKey, 0, "ERR:invalid port 0"},
      {kKey, 70000, "ERR:invalid port 70000"},
      {kKey, -1, "ERR:invalid port -1"},
  };
  for (const auto& c : cases) {
    auto r = checkInstallArgs(c.key, c.port);
    std::string got = r ? *r : "ERR:" + r.error().text();
    if (c.want.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    else
      EXPECT_EQ(got, c.want) << c.key.substr(0, 80);
  }
}

TEST(InstallKeys, KeyBlob) {
  struct Case {
    std::string line, blob;
  } cases[] = {
      {"ssh-ed25519 AAAA node", "ssh-ed25519 AAAA"},
      {"  from=\"10.0.0.0/8\" ssh-rsa BBBB c", "ssh-rsa BBBB"},
      {"ecdsa-sha2-nistp256 CCCC", "ecdsa-sha2-nistp256 CCCC"},
      {"sk-ssh-ed25519@openssh.com DDDD", "sk-ssh-ed25519@openssh.com DDDD"},
      {"ssh-ed25519", ""},
      {"", ""},
      {"   ", ""},
      {"# ssh-ed25519 AAAA old", ""},
      {"  #ssh-ed25519 AAAA old", ""},
      {"no key here", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(keyBlob(c.line), c.blob) << c.line;
}

// A key counts as present only on a valid, active line, and is compared without options and
// comment. If it is present, the file stays byte for byte as it was, CRs included. If it is added,
// the file is rewritten: CRs and trailing blank lines go, and a missing final line feed is
// supplied so that the new key gets its own line.
TEST(InstallKeys, AddKey) {
  struct Case {
    std::string name;
    std::string before;  // "<missing>" for no file
    bool added;
    std::string after;
    // Invalid lines are kept and reported, never a reason to fail. A commented-out key is a valid
    // line and gives no warning.
    bool warns = false;
  } cases[] = {
      {"missing file", "<missing>", true, kKey + " node\n"},
      {"empty file", "", true, kKey + " node\n"},
      {"appended after trailing blank lines", kOtherKey + " a\n\n\n", true,
       kOtherKey + " a\n" + kKey + " node\n"},
      {"no final line feed", kOtherKey + " a", true, kOtherKey + " a\n" + kKey + " node\n"},
      {"same key, other comment and options", "from=\"10.0.0.1\" " + kKey + " old\r\n", false,
       "from=\"10.0.0.1\" " + kKey + " old\r\n"},
      {"commented-out key does not count", "# " + kKey + " old\n", true,
       "# " + kKey + " old\n" + kKey + " node\n"},
      {"broken line with the key does not count", "bogus-option " + kKey + " old\n", true,
       "bogus-option " + kKey + " old\n" + kKey + " node\n", true},
      {"CRs removed, broken line kept", "garbage\r\n", true, "garbage\n" + kKey + " node\n", true},
  };
  for (const auto& c : cases) {
    sys::TempDir d;
    std::string path = d.file("keys");
    // For "<missing>" nothing is written, so addKey has to create the file itself.
    if (c.before != "<missing>") write(path, c.before);
    Capture out;
    // The result has two levels: r is false only on an error, and *r tells whether the key was
    // added. A key that was there already is a success with *r false.
    auto r = addKey(path, kKey + " node", out.file());
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.added) << c.name;
    EXPECT_EQ(read(path), c.after) << c.name;
    if (c.warns)
      EXPECT_TRUE(
          out.text().starts_with("orvik-agent: WARNING: " + path + " contains invalid lines: "))
          << c.name << ": " << out.text();
    else
      EXPECT_EQ(out.text(), "") << c.name;
  }
}

TEST(InstallPush, WritePushTargets) {
  sys::TempDir d;
  std::string path = d.file("connect");
  Capture out;
  // Nothing given: the file is not touched.
  ASSERT_FALSE(writePushTargets(path, {}, out.file()));
  EXPECT_EQ(read(path), "<missing>");

  // An existing file that cannot be parsed does not stop the command: it is replaced as a whole,
  // and the warning gives the parse error.
  write(path, "not a target\n");
  // Both targets name node:6466 and differ only in the token, so the later write shows that a node
  // is identified by its address.
  agent::PushTarget a{kTok, "node:6466"}, b{std::string(16, 'b'), "node:6466"};
  ASSERT_FALSE(writePushTargets(path, {a}, out.file()));
  EXPECT_EQ(out.text(), "orvik-agent: WARNING: " + path +
                            ": line 1: expected token@host[:port] - file replaced\n"
                            "orvik-agent: connects to node node:6466 (push, " +
                            path + ")\n");
  // The same node with a new token replaces the old one.
  ASSERT_FALSE(writePushTargets(path, {b}, out.file()));
  // Comparing the whole list shows that b took the place of a; if the target had been appended,
  // there would be two entries.
  auto back = agent::ReadPushFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<agent::PushTarget>{b});

  std::vector<agent::PushTarget> many;
  // Nine different nodes, n0 to n8, are one more than the limit of 8 even without the node already
  // in the file. The names differ so that none can stand for another.
  for (int i = 0; i < 9; ++i) many.push_back({kTok, "n" + std::to_string(i) + ":1"});
  Error e = writePushTargets(path, many, out.file());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "--connect: more than 8 nodes");
}

TEST(InstallCopy, CopyFileReplacesTargetAndLeavesNoTemporary) {
  sys::TempDir d;
  // The target has a directory of its own, so the listings below show only what copyFile leaves
  // there; src would otherwise appear in them.
  std::string src = d.file("src.exe"), dst = d.file("dir/orvik-agent.exe");
  ASSERT_FALSE(sys::mkdirAll(d.file("dir"), 0700));
  write(src, "new program");
  write(dst, "old program");
  ASSERT_FALSE(copyFile(src, dst, 0755));
  EXPECT_EQ(read(dst), "new program");
#ifndef _WIN32  // Windows keeps no mode bits
  EXPECT_EQ(sys::statNoFollow(dst)->mode & 0777, 0755u);
#endif
  EXPECT_EQ(*sys::listDir(d.file("dir")), std::vector<std::string>{"orvik-agent.exe"});

  // A copy that fails must leave the old program usable: the target keeps its content and no
  // partial file stays beside it.
  Error e = copyFile(d.file("absent"), dst, 0755);
  ASSERT_TRUE(e);
  EXPECT_EQ(read(dst), "new program");
  EXPECT_EQ(*sys::listDir(d.file("dir")), std::vector<std::string>{"orvik-agent.exe"});
}

// programDirFrom takes the first source that yields a value. Both an error and an empty string
// count as no value, so the search moves on to the second source and finally to C:\Program Files.
TEST(InstallPaths, ProgramDirAndBinaryPath) {
  EXPECT_EQ(programDirFrom(std::string("D:\\Apps"), std::string("E:\\x")),
            sys::joinPath("D:\\Apps", "orvik-agent"));
  EXPECT_EQ(programDirFrom(fail("no"), std::string("E:\\x")),
            sys::joinPath("E:\\x", "orvik-agent"));
  EXPECT_EQ(programDirFrom(std::string(""), std::nullopt),
            sys::joinPath("C:\\Program Files", "orvik-agent"));

  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"C:\\Program Files\\orvik-agent\\orvik-agent.exe",
       {"run", "--port", "6465"},
       "\"C:\\Program Files\\orvik-agent\\orvik-agent.exe\" run --port 6465"},
      {"C:\\Agent\\orvik-agent.exe",
       {"run", "--port", "7000", "--no-listen", "--no-tray"},
       "C:\\Agent\\orvik-agent.exe run --port 7000 --no-listen --no-tray"},
      // The standard rules for what cannot occur in the lines install
      // writes, so that no part can ever split into two arguments.
      {"C:\\a b\\",
       {"x y", "", "a\"b", "c\\\\\"d", "e\\\\"},
       "\"C:\\a b\\\\\" \"x y\" \"\" \"a\\\"b\" \"c\\\\\\\\\\\"d\" e\\\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(binaryPath(c.program, c.args), c.line);
  // The rule of a process's command line: the program alone is quoted
  // only where it must be.
  for (const auto& c : sys::testcases::windowsArgs())
    EXPECT_EQ(binaryPath("C:\\Agent\\orvik-agent.exe", {c.arg}),
              "C:\\Agent\\orvik-agent.exe " + c.quoted)
        << testing::PrintToString(c.arg);
}

TEST(InstallFirewall, CommandLinesAndSetFirewall) {
  // The pair holds the delete line first and the add line second. Unlike binaryPath, these lines
  // quote the program even when its path has no space.
  auto [del, add] = firewallCmdLines("C:\\Windows\\System32\\netsh.exe",
                                     "C:\\Program Files\\orvik-agent\\orvik-agent.exe", 6465);
  EXPECT_EQ(del,
            "\"C:\\Windows\\System32\\netsh.exe\" advfirewall firewall delete rule "
            "name=\"Orvik-Agent\"");
  EXPECT_EQ(add,
            "\"C:\\Windows\\System32\\netsh.exe\" advfirewall firewall add rule "
            "name=\"Orvik-Agent\" dir=in action=allow protocol=TCP localport=6465 "
            "program=\"C:\\Program Files\\orvik-agent\\orvik-agent.exe\" enable=yes "
            "profile=any description=\"Orvik-Agent (Kelmar)\"");
  // An empty directory falls back to C:\Windows\System32, so the path to netsh is still absolute.
  EXPECT_EQ(netshPath(""), sys::joinPath("C:\\Windows\\System32", "netsh.exe"));

  Host h;
  // A quote in the path would end the program="..." value early, and netsh would read the rest as
  // further arguments. The path is refused before either command runs, so an old rule is not
  // deleted for nothing.
  Error e = setFirewall("C:\\x\"y.exe", 1, h.env);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "path contains quotes");
  EXPECT_TRUE(h.log.empty());

  // The delete line runs first and its failure is ignored.
  ASSERT_FALSE(setFirewall("C:\\p.exe", 22, h.env));
  ASSERT_EQ(h.log.size(), 2u);
  EXPECT_NE(h.log[0].find(" delete rule "), std::string::npos);
  EXPECT_NE(h.log[1].find(" add rule "), std::string::npos);

  // The error joins the exit status with what netsh printed, trimmed of blanks and line ends at
  // both sides, so that it fits on one line.
  h.netshErr = Error::make("exit status 1");
  h.netshOut = "\r\n  The requested operation requires elevation.\r\n";
  e = setFirewall("C:\\p.exe", 22, h.env);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "netsh: exit status 1: The requested operation requires elevation.");
}

TEST(InstallService, WaitState) {
  struct Case {
    std::string name;
    // States are the Windows numbers: 1 stopped, 2 start pending, 3 stop pending, 4 running. They
    // are given out one per query, and the last one holds from then on, which is how {2} lasts
    // until the time-out.
    std::vector<uint32_t> states;
    uint32_t wanted;
    std::string err;
  } cases[] = {
      {"running at once", {4}, sys::kServiceRunning, ""},
      {"after start pending", {2, 2, 2, 4}, sys::kServiceRunning, ""},
      {"stopped during start", {2, 1}, sys::kServiceRunning, "service stopped (exit code 1066/1)"},
      {"never running", {2}, sys::kServiceRunning, "timeout (state 2)"},
      {"stopped reached", {3, 1}, sys::kServiceStopped, ""},
      {"stop never ends", {3}, sys::kServiceStopped, "timeout (state 3)"},
  };
  for (const auto& c : cases) {
    Host h;
    SvcState s;
    s.log = &h.log;
    // Only a stopped state carries exit codes, 1066 and 1, which must come back in the error as
    // "1066/1". Seeing stopped while waiting for running ends the wait at once instead of using up
    // the time-out.
    for (auto st : c.states) s.script.push_back({st, st == 1 ? 1066u : 0u, st == 1 ? 1u : 0u});
    FakeService svc(&s);
    // Time is read from the host's own clock. Steps of 300 ms pass 20 s at the 67th, after 20.1 s,
    // which lies between the bounds below: at least the time-out and less than one more step
    // beyond it.
    auto t0 = h.clock->steady();
    Error e = waitState(svc, c.wanted, std::chrono::seconds(20), h.env);
    EXPECT_EQ(e ? e.text() : "", c.err) << c.name;
    if (c.err.starts_with("timeout")) {
      // Polled every 300 ms up to the time-out, not a moment longer.
      EXPECT_GE(h.clock->steady() - t0, std::chrono::seconds(20)) << c.name;
      EXPECT_LT(h.clock->steady() - t0, std::chrono::milliseconds(20300)) << c.name;
    }
  }

  // stopService: a stopped service is left alone, a stop pending one only
  // waited for, a running one stopped.
  for (uint32_t st : {sys::kServiceStopped, sys::kServiceStopPending, sys::kServiceRunning}) {
    Host h;
    SvcState s;
    s.log = &h.log;
    s.status.state = st;
    // Two more pending answers before stopped force stopService to poll. The log must stay empty,
    // because a service that is already stopping gets no second stop request.
    if (st == sys::kServiceStopPending) s.script = {{3, 0, 0}, {3, 0, 0}, {1, 0, 0}};
    FakeService svc(&s);
    ASSERT_FALSE(stopService(svc, h.env));
    EXPECT_EQ(s.status.state, sys::kServiceStopped);
    EXPECT_EQ(h.log, st == sys::kServiceRunning ? std::vector<std::string>{"stop"}
                                                : std::vector<std::string>{});
  }
}

// The whole command, in its order, on a new host.
TEST(InstallCommand, FreshInstall) {
  Host h;
  // Port 7000 differs from the default 6465, so finding it in the output, the firewall rule and
  // the service's command line shows that the option reached all three.
  int rc = install({"--key", kKey + " node", "--port", "7000"}, h.env);
  ASSERT_EQ(rc, 0) << h.err.text();
  std::string keys = sys::joinPath(h.dataDir, "keys");
  std::string prog = sys::joinPath(h.programDir, "orvik-agent.exe");
  // No agent runs in this test, so the host key file must come from install itself. The
  // fingerprint is read back from it because it cannot be known beforehand.
  auto fp = agent::ReadHostKeyFingerprint(sys::joinPath(h.dataDir, "hostkey"));
  ASSERT_TRUE(fp);
  EXPECT_EQ(h.out.text(), "orvik-agent: key added to " + keys +
                              "\n"
                              "orvik-agent: program installed: " +
                              prog +
                              "\n"
                              "orvik-agent: firewall rule \"Orvik-Agent\": 7000/tcp allowed for "
                              "orvik-agent.exe\n"
                              "orvik-agent: service orvik-agent started (port 7000/tcp)\n"
                              "\n"
                              "orvik-agent: host key fingerprint (compare it in Kelmar):\n"
                              "  " +
                              *fp + "\n");
  EXPECT_EQ(h.err.text(), "");
  EXPECT_EQ(read(keys), kKey + " node\n");
  EXPECT_EQ(read(prog), "program v1");
  EXPECT_TRUE(sys::statNoFollow(sys::joinPath(h.dataDir, "local.d"))->isDir);
  EXPECT_EQ(read(sys::joinPath(h.dataDir, "connect")), "<missing>");

  const SvcState& s = h.services.at("orvik-agent");
  // In Windows terms these are a service in its own process (0x10), started at boot (2), with
  // normal error handling (1).
  EXPECT_EQ(s.config.serviceType, 0x10u);
  EXPECT_EQ(s.config.startType, 2u);
  EXPECT_EQ(s.config.errorControl, 1u);
  EXPECT_EQ(s.config.account, "LocalSystem");
  EXPECT_EQ(s.config.displayName, "Orvik-Agent (Kelmar)");
  EXPECT_EQ(s.config.binaryPath, binaryPath(prog, {"run", "--port", "7000"}));
  EXPECT_TRUE(s.config.description.starts_with(
      "Answers Kelmar monitoring queries over SSH (port 6465/tcp) - "));
  // The failure count starts again after 86400 seconds, one day. Until then the restarts wait
  // longer each time: 2, 5 and 30 seconds.
  EXPECT_EQ(s.recovery.resetSeconds, 86400u);
  ASSERT_EQ(s.recovery.actions.size(), 3u);
  EXPECT_EQ(s.recovery.actions[0].delayMs, 2000u);
  EXPECT_EQ(s.recovery.actions[1].delayMs, 5000u);
  EXPECT_EQ(s.recovery.actions[2].delayMs, 30000u);
  for (const auto& a : s.recovery.actions) EXPECT_EQ(a.type, sys::kScActionRestart);
  // Without this flag Windows runs the recovery actions only when the process dies without
  // reporting that it stopped. With it, a reported stop with an error code counts as a failure
  // too.
  EXPECT_TRUE(s.recovery.failureActionsFlag);
  EXPECT_EQ(s.status.state, sys::kServiceRunning);

  std::string netsh = sys::joinPath("C:\\Windows\\System32", "netsh.exe");
  auto fw = firewallCmdLines(netsh, prog, 7000);
  // Both directories are prepared before the service is created, and the firewall rule is in place
  // before the service starts. The log is compared whole, so an extra or repeated call fails the
  // test as well.
  std::vector<std::string> want = {
      "prepareDir ProgramData " + std::string(kSddlSettingsInstall) + " 4",
      "prepareDir Program Files " + std::string(kSddlProgramInstall) + " 0",
      "create",
      "run " + netsh + " | " + fw.first,
      "run " + netsh + " | " + fw.second,
      "start",
  };
  EXPECT_EQ(h.log, want);
}

TEST(InstallCommand, ReinstallUpdatesTheRunningService) {
  Host h;
  ASSERT_EQ(install({"--key", kKey + " node"}, h.env), 0) << h.err.text();
  // Kept so that the second run can be shown to print the same fingerprint: a new host key would
  // break the comparison already made in Kelmar.
  auto fp1 = agent::ReadHostKeyFingerprint(sys::joinPath(h.dataDir, "hostkey"));
  std::string keys = read(sys::joinPath(h.dataDir, "keys"));
  h.log.clear();
  // From the installed program file this time: nothing to copy.
  h.self = sys::joinPath(h.programDir, "orvik-agent.exe");
  SvcState& s = h.services.at("orvik-agent");
  // install writes the full configuration again, so a display name edited by hand does not survive
  // a second run.
  s.config.displayName = "changed by hand";
  Capture out;
  h.env.out = out.file();
  // Flags work with one or two dashes, and with the value after "=" or as the next argument. The
  // key differs only in its comment, so it counts as present and the keys file stays unchanged.
  ASSERT_EQ(install({"-key=" + kKey + " other comment", "-port=7001", "--no-tray"}, h.env), 0)
      << h.err.text();
  EXPECT_TRUE(out.text().starts_with("orvik-agent: key already in " +
                                     sys::joinPath(h.dataDir, "keys") +
                                     "\norvik-agent: program installed: " + h.self + "\n"))
      << out.text();
  EXPECT_NE(out.text().find("started (port 7001/tcp)"), std::string::npos);
  EXPECT_NE(out.text().find("  " + *fp1 + "\n"), std::string::npos);
  EXPECT_EQ(read(sys::joinPath(h.dataDir, "keys")), keys);
  EXPECT_EQ(s.config.binaryPath, binaryPath(h.self, {"run", "--port", "7001", "--no-tray"}));
  EXPECT_EQ(s.config.displayName, "Orvik-Agent (Kelmar)");
  // Entries 0 and 1 are the two prepareDir calls, as in FreshInstall. The running service is
  // stopped before its configuration changes, and the start comes last, after the firewall
  // commands.
  EXPECT_EQ(h.log[2], "stop");
  EXPECT_EQ(h.log[3], "setConfig");
  EXPECT_EQ(h.log.back(), "start");
}

TEST(InstallCommand, PushOnly) {
  Host h;
  std::string target = kTok + "@127.0.0.1:6466";
  ASSERT_EQ(install({"--key", kKey, "--no-listen", "--connect", target}, h.env), 0) << h.err.text();
  std::string connect = sys::joinPath(h.dataDir, "connect");
  EXPECT_NE(
      h.out.text().find("orvik-agent: connects to node 127.0.0.1:6466 (push, " + connect + ")\n"),
      std::string::npos);
  EXPECT_NE(h.out.text().find("orvik-agent: service orvik-agent started (push only, not "
                              "listening)\n"),
            std::string::npos);
  EXPECT_EQ(h.out.text().find("firewall"), std::string::npos);
  EXPECT_EQ(*agent::ReadPushFile(connect),
            (std::vector<agent::PushTarget>{{kTok, "127.0.0.1:6466"}}));
  // The service's command line only says not to listen. The target and its token are stored in the
  // connect file instead.
  EXPECT_NE(h.services.at("orvik-agent").config.binaryPath.find(" --no-listen"), std::string::npos);
  // Only the old rule's removal ran.
  int netsh = 0;
  for (const auto& l : h.log)
    if (l.starts_with("run ")) {
      ++netsh;
      EXPECT_NE(l.find(" delete rule "), std::string::npos);
    }
  EXPECT_EQ(netsh, 1);

  // The connect file alone is enough the next time.
  ASSERT_EQ(install({"--key", kKey, "--no-listen"}, h.env), 0) << h.err.text();
}

// Refusals before anything is touched, in the order the checks run.
TEST(InstallCommand, RefusedBeforeAnyChange) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Both are often false in rows where an earlier check must win. "bad port first" would also
    // fail for the missing target, the service manager and elevation, yet reports only the port.
    bool elevated, haveScm;
    // A command line that cannot be parsed gives 2, and for it the test only asks that something
    // was printed. Refusals after parsing give 1 and one exact ERROR line.
    int rc;
    std::string err;
  } cases[] = {
      {"no key",
       {},
       false,
       false,
       1,
       "orvik-agent: ERROR: --key is missing (public key of the node)\n"},
      {"bad port first",
       {"--key", kKey, "--port", "0", "--no-listen"},
       false,
       false,
       1,
       "orvik-agent: ERROR: invalid port 0\n"},
      {"no-listen without target before elevation",
       {"--key", kKey, "--no-listen"},
       false,
       true,
       1,
       "orvik-agent: ERROR: --no-listen needs --connect token@node[:port]\n"},
      {"host build",
       {"--key", kKey},
       true,
       false,
       1,
       "orvik-agent: ERROR: install needs Windows: there is no service manager in this build\n"},
      {"not elevated",
       {"--key", kKey},
       false,
       true,
       1,
       "orvik-agent: ERROR: please run as Administrator\n"},
      {"bad connect value", {"--key", kKey, "--connect", "x@y"}, true, true, 2, ""},
      {"unknown flag", {"--key", kKey, "--dir", "x"}, true, true, 2, ""},
  };
  for (const auto& c : cases) {
    Host h;
    h.elevated = c.elevated;
    h.env.haveServiceManager = c.haveScm;
    EXPECT_EQ(install(c.args, h.env), c.rc) << c.name;
    if (c.rc == 1)
      EXPECT_EQ(h.err.text(), c.err) << c.name;
    else
      EXPECT_NE(h.err.text(), "") << c.name;
    EXPECT_EQ(h.out.text(), "") << c.name;
    EXPECT_TRUE(h.log.empty()) << c.name;
    // install creates the data directory itself, so its absence shows that nothing was written. An
    // absent path is no error for statNoFollow: it gives a result with exists false.
    EXPECT_FALSE(sys::statNoFollow(h.dataDir)->exists) << c.name;
  }
}

TEST(InstallCommand, FailuresAndWarnings) {
  {
    Host h;
    h.connectErr = Error::make("Access is denied.");
    EXPECT_EQ(install({"--key", kKey}, h.env), 1);
    EXPECT_EQ(h.err.text(), "orvik-agent: ERROR: service manager: Access is denied.\n");
  }
  {
    Host h;
    // The service put in place by installed() is running unless a block sets it to stopped, so
    // install has to stop it here and meets stopErr.
    h.installed("old").stopErr = Error::make("The service cannot accept control messages.");
    EXPECT_EQ(install({"--key", kKey}, h.env), 1);
    EXPECT_EQ(h.err.text(),
              "orvik-agent: ERROR: stop running service: The service cannot accept control "
              "messages.\n");
  }
  {
    Host h;
    // Already stopped, so the stop step has nothing to do and install gets as far as writing the
    // configuration.
    h.installed("old").status.state = sys::kServiceStopped;
    h.services.at("orvik-agent").configErr = Error::make("x");
    EXPECT_EQ(install({"--key", kKey}, h.env), 1);
    EXPECT_EQ(h.err.text(), "orvik-agent: ERROR: service config: x\n");
  }
  {
    // The running program's file cannot be examined: no "program installed".
    Host h;
    h.self = h.tmp.file("gone.exe");
    EXPECT_EQ(install({"--key", kKey}, h.env), 1);
    EXPECT_TRUE(h.err.text().starts_with("orvik-agent: ERROR: copy program: ")) << h.err.text();
    EXPECT_EQ(h.out.text().find("program installed"), std::string::npos);
  }
  {
    // Warnings only: recovery, flag and firewall.
    Host h;
    SvcState& s = h.installed("old");
    s.status.state = sys::kServiceStopped;
    // The restart actions and the flag are set in separate steps, and each failure gives its own
    // warning. None of the three failures here prevents the start, so install still returns 0.
    s.recoveryErr = Error::make("r");
    s.flagErr = Error::make("The parameter is incorrect.");
    h.netshErr = Error::make("exit status 1");
    h.netshOut = "denied";
    ASSERT_EQ(install({"--key", kKey}, h.env), 0) << h.err.text();
    std::string o = h.out.text();
    EXPECT_NE(o.find("orvik-agent: WARNING: recovery actions not set (no automatic restart after "
                     "an update): r\n"
                     "orvik-agent: WARNING: recovery on errors not set: The parameter is "
                     "incorrect.\n"
                     "orvik-agent: WARNING: firewall rule not created - allow 6465/tcp yourself: "
                     "netsh: exit status 1: denied\n"
                     "orvik-agent: service orvik-agent started (port 6465/tcp)\n"),
              std::string::npos)
        << o;
  }
  {
    // A service that stops while starting, and one that never gets there.
    for (bool stops : {true, false}) {
      Host h;
      SvcState& s = h.installed("old");
      s.status.state = sys::kServiceStopped;
      // The first answer, stopped, is used up by the check before the start; otherwise the error
      // would show codes 0/0. Then the wait sees start pending, followed either by stopped with
      // 1066/1 or by start pending until the time-out.
      if (stops)
        s.script = {{1, 0, 0}, {2, 0, 0}, {1, 1066, 1}};
      else
        s.script = {{1, 0, 0}, {2, 0, 0}};
      EXPECT_EQ(install({"--key", kKey}, h.env), 1);
      // The log file is named only when the start was accepted and the service failed afterwards,
      // as the agent may have written the reason there. A refused start, as in the next block,
      // gives the plain error.
      std::string log = sys::joinPath(h.dataDir, "agent.log");
      EXPECT_EQ(h.err.text(),
                stops ? "orvik-agent: ERROR: start service: service stopped (exit "
                        "code 1066/1) (see " +
                            log + ")\n"
                      : "orvik-agent: ERROR: start service: timeout (state 2) (see " + log + ")\n");
    }
  }
  {
    Host h;
    h.installed("old").status.state = sys::kServiceStopped;
    h.services.at("orvik-agent").startErr = Error::make("The service is disabled.");
    EXPECT_EQ(install({"--key", kKey}, h.env), 1);
    EXPECT_EQ(h.err.text(), "orvik-agent: ERROR: start service: The service is disabled.\n");
  }
}

}  // namespace
}  // namespace orv::host

namespace orv::host {
namespace {

TEST(InstallKeep, ParseServiceCmdLine) {
  struct Case {
    std::string line;
    // No value means that there is no port to keep, whether it is missing or out of range.
    std::optional<int> port;
    bool noListen, noTray;
    std::vector<std::string> other;
  } cases[] = {
      {"\"C:\\Program Files\\orvik-agent\\orvik-agent.exe\" run --port 7001",
       7001,
       false,
       false,
       {}},
      {"C:\\agent\\orvik-agent.exe run --port 6465 --no-listen --no-tray", 6465, true, true, {}},
      {"\"C:\\a b\\orvik-agent.exe\" run -port=7002 --no-listen=false -no-tray=true",
       7002,
       false,
       true,
       {}},
      // Added by hand: reported, not kept; a port that cannot be one is none.
      {"\"C:\\a b\\x.exe\" run --port 0 --debug --listen 127.0.0.1",
       std::nullopt,
       false,
       false,
       {"--debug", "--listen", "127.0.0.1"}},
      {"\"C:\\a b\\x.exe\" run", std::nullopt, false, false, {}},
      // Cut short (as Wine's registry search gives it).
      {"\"C:\\Program Files\\orvik-agent\\orvik-agent.exe", std::nullopt, false, false, {}},
      {"", std::nullopt, false, false, {}},
  };
  for (const auto& c : cases) {
    ServiceSettings s = parseServiceCmdLine(c.line);
    EXPECT_EQ(s.port, c.port) << c.line;
    EXPECT_EQ(s.noListen, c.noListen) << c.line;
    EXPECT_EQ(s.noTray, c.noTray) << c.line;
    EXPECT_EQ(s.other, c.other) << c.line;
  }
}

TEST(InstallKeep, ReRunKeepsWhatItDoesNotName) {
  Host h;
  std::string target = kTok + "@127.0.0.1:6466";
  ASSERT_EQ(
      install({"--key", kKey, "--port", "7001", "--no-listen", "--connect", target, "--no-tray"},
              h.env),
      0)
      << h.err.text();
  SvcState& s = h.services.at("orvik-agent");
  std::string self = h.self;
  Capture out;
  h.env.out = out.file();
  // Only the key is named, so port, push only and --no-tray have to come from the installed
  // service's command line. --no-listen passes without --connect because the first run left a
  // connect file.
  ASSERT_EQ(install({"--key", kOtherKey}, h.env), 0) << h.err.text();
  EXPECT_NE(out.text().find("orvik-agent: kept port 7001 of the installed service (--port "
                            "changes it)\n"),
            std::string::npos)
      << out.text();
  EXPECT_NE(out.text().find("kept push only of the installed service"), std::string::npos);
  EXPECT_NE(out.text().find("kept --no-tray of the installed service"), std::string::npos);
  std::string prog = sys::joinPath(h.programDir, "orvik-agent.exe");
  EXPECT_EQ(s.config.binaryPath,
            binaryPath(prog, {"run", "--port", "7001", "--no-listen", "--no-tray"}));

  // Named, they change; nothing kept is reported.
  Capture out2;
  h.env.out = out2.file();
  // Leaving a switch out means keeping it, so turning it off takes an explicit "=false". Naming
  // the port replaces the kept one in the same way.
  ASSERT_EQ(
      install({"--key", kKey, "--port", "6465", "--no-listen=false", "--no-tray=false"}, h.env), 0)
      << h.err.text();
  EXPECT_EQ(out2.text().find("kept"), std::string::npos) << out2.text();
  EXPECT_EQ(s.config.binaryPath, binaryPath(prog, {"run", "--port", "6465"}));
}

TEST(InstallPackage, SetUpWithoutStartAndKeyRules) {
  Host h;
  // No key and no keys file: install's own error.
  ASSERT_EQ(
      msiInstall({"KEY=", "PORT=7001", "CONNECT=", "NOLISTEN=", "NOTRAY=", "INSTALLED="}, h.env),
      1);
  EXPECT_EQ(h.err.text(), "orvik-agent: ERROR: --key is missing (public key of the node)\n");
  EXPECT_FALSE(sys::statNoFollow(h.dataDir)->exists);

  // The program file is the installed one; the service exists, stopped.
  h.self = sys::joinPath(h.programDir, "orvik-agent.exe");
  ASSERT_FALSE(sys::mkdirAll(h.programDir, 0700));
  // The package has already put the program in its final place, so there is nothing to copy. The
  // file must still exist, because install fails when it cannot examine its own program, as in
  // FailuresAndWarnings.
  ASSERT_FALSE(sys::writeFileAtomic(h.self, asBytes(std::string("program")), 0755));
  std::string target = kTok + "@127.0.0.1:6466";
  Capture out;
  h.env.out = out.file();
  // Properties arrive as NAME=value, and an empty value means not given. The ";" after the only
  // target adds no second, empty one. NOLISTEN=0 leaves listening on, while NOTRAY=1 sets
  // --no-tray.
  ASSERT_EQ(msiInstall({"KEY=" + kKey, "PORT=7001", "CONNECT=" + target + ";", "NOLISTEN=0",
                        "NOTRAY=1", "INSTALLED="},
                       h.env),
            0)
      << h.err.text();
  EXPECT_NE(out.text().find("orvik-agent: service orvik-agent set up, Windows Installer starts it "
                            "(port 7001/tcp)\n"),
            std::string::npos)
      << out.text();
  EXPECT_EQ(h.services.at("orvik-agent").config.binaryPath,
            binaryPath(h.self, {"run", "--port", "7001", "--no-tray"}));
  // Windows Installer starts the service, so unlike install this path must not do so.
  EXPECT_EQ(std::count(h.log.begin(), h.log.end(), "start"), 0);

  // An upgrade: no key (the keys file stays), the port from the service the
  // marker recorded before the older package went; the marker goes.
  std::string marker = sys::joinPath(h.programDir, "package-upgrade");
  ASSERT_FALSE(sys::writeFileAtomic(
      marker, asBytes(binaryPath(h.self, {"run", "--port", "7001", "--no-tray"}) + "\n"), 0644));
  // With the port removed from the service's current command line, "kept port 7001" below can only
  // come from the marker.
  h.services.at("orvik-agent").config.binaryPath = binaryPath(h.self, {"run"});
  std::string keys = read(sys::joinPath(h.dataDir, "keys"));
  Capture out2;
  h.env.out = out2.file();
  ASSERT_EQ(msiInstall({"KEY=", "PORT=", "INSTALLED="}, h.env), 0) << h.err.text();
  // An empty KEY is accepted only because a keys file exists by now; the same input was refused at
  // the start of the test. The notice comes before the rest of the output.
  EXPECT_TRUE(out2.text().starts_with("orvik-agent: no key given: the keys in " +
                                      sys::joinPath(h.dataDir, "keys") + " stay\n"))
      << out2.text();
  EXPECT_NE(out2.text().find("kept port 7001"), std::string::npos) << out2.text();
  EXPECT_EQ(read(sys::joinPath(h.dataDir, "keys")), keys);
  EXPECT_FALSE(sys::statNoFollow(marker)->exists);

  // Properties that are not ours, and values install refuses.
  Capture err;
  h.env.err = err.file();
  EXPECT_EQ(msiInstall({"COLOR=red"}, h.env), 2);
  EXPECT_EQ(err.text(), "orvik-agent: ERROR: msi-install: unknown property COLOR\n");
  // A known property with a value that is no number gives 2, like a bad flag value on install's
  // own command line.
  EXPECT_EQ(msiInstall({"PORT=abc"}, h.env), 2);
}

}  // namespace
}  // namespace orv::host
