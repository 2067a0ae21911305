#include "internal/orvagent/push/pushtarget.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "internal/sys/fs.h"
#include "internal/sys/fake/tempdir.h"
#include "internal/sys/fake/textfile.h"
#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace orv;
using namespace orv::agent;
namespace fs = std::filesystem;

using orv::sys::readText;
using orv::sys::TempDir;
using orv::sys::writeText;

namespace {

const std::string kTok = "abcdefghij012345";  // 16 characters

std::string target(int i) {
  return kTok.substr(0, 15) + char('a' + i) + "@node" + std::to_string(i);
}

}  // namespace

TEST(PushTarget, Parse) {
  struct Case {
    std::string in;
    std::string token, addr, err;  // err empty: accepted
  } cases[] = {
      {kTok + "@node.example", kTok, "node.example:6466", ""},
      {"  " + kTok + "@10.0.0.5:7000\t", kTok, "10.0.0.5:7000", ""},
      {kTok + "@2001:db8::1", kTok, "[2001:db8::1]:6466", ""},
      {kTok + "@[2001:db8::1]", kTok, "[2001:db8::1]:6466", ""},
      {kTok + "@[2001:db8::1]:7000", kTok, "[2001:db8::1]:7000", ""},
      {kTok + "@host:0080", kTok, "host:0080", ""},  // port text kept as written
      {kTok + "@host:65535", kTok, "host:65535", ""},
      {std::string(64, 'z') + "@h", std::string(64, 'z'), "h:6466", ""},
      {kTok + "@" + std::string(250, 'h'), kTok, std::string(250, 'h') + ":6466", ""},
      {kTok + "@" + std::string(250, 'h') + ":7", kTok, std::string(250, 'h') + ":7", ""},
      {kTok + "@" + std::string(253, 'h') + ":7", kTok, std::string(253, 'h') + ":7", ""},
      // Malformed forms, in the order the checks run.
      {"", "", "", "expected token@host[:port]"},
      {"node.example:6466", "", "", "expected token@host[:port]"},
      {kTok.substr(1) + "@h", "", "", "invalid token (16-64 characters a-z, 0-9)"},
      {std::string(65, 'a') + "@h", "", "", "invalid token (16-64 characters a-z, 0-9)"},
      {"Abcdefghij012345@h", "", "", "invalid token (16-64 characters a-z, 0-9)"},
      {"abcdefghij-12345@h", "", "", "invalid token (16-64 characters a-z, 0-9)"},
      {"@h", "", "", "invalid token (16-64 characters a-z, 0-9)"},
      {kTok + "@", "", "", "invalid address"},
      {kTok + "@" + std::string(256, 'h'), "", "", "invalid address"},
      // Accepted as typed, but the written form (port added) would be longer
      // than a connect file line may be.
      {kTok + "@" + std::string(251, 'h'), "", "", "invalid address"},
      {kTok + "@" + std::string(255, 'h'), "", "", "invalid address"},
      {kTok + "@fe80::1%" + std::string(241, 'z'), "", "", "invalid address"},
      {kTok + "@[fe80::1%" + std::string(241, 'z') + "]", "", "", "invalid address"},
      {kTok + "@ho st", "", "", "invalid address"},
      {kTok + "@ho\tst", "", "", "invalid address"},
      {kTok + "@host/x", "", "", "invalid address"},
      {kTok + "@a@b", "", "", "invalid address"},
      {kTok + "@a\\b", "", "", "invalid address"},
      {kTok + "@a\"b", "", "", "invalid address"},
      {kTok + "@a'b", "", "", "invalid address"},
      {kTok + "@h\xc3\xa4", "", "", "invalid address"},
      {kTok + "@[2001:db8::1", "", "", "invalid address"},
      {kTok + "@2001:db8::1]", "", "", "invalid address"},
      {kTok + "@[2001:db8::1]x", "", "", "invalid address"},
      {kTok + "@a[b:80", "", "", "invalid address"},
      {kTok + "@[]", "", "", "host missing"},
      {kTok + "@:7000", "", "", "host missing"},
      {kTok + "@[]:7000", "", "", "host missing"},
      {kTok + "@host:0", "", "", "invalid port \"0\""},
      {kTok + "@host:65536", "", "", "invalid port \"65536\""},
      {kTok + "@host:", "", "", "invalid port \"\""},
      {kTok + "@[::1]:", "", "", "invalid port \"\""},
      {kTok + "@host:+80", "", "", "invalid port \"+80\""},
      {kTok + "@host:http", "", "", "invalid port \"http\""},
      {kTok + "@host:000000080", "", "", "invalid port \"000000080\""},
  };
  for (auto& c : cases) {
    auto r = ParsePushTarget(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(r->Token, c.token) << c.in;
      EXPECT_EQ(r->Addr, c.addr) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err) << c.in;
    }
  }
}

TEST(PushTarget, ParseFile) {
  struct Case {
    std::string text;
    std::vector<std::string> addrs;
    std::string err;
  } cases[] = {
      {"", {}, ""},
      {"# only a comment\n\n   \n", {}, ""},
      {"# nodes\r\n" + kTok + "@a\r\n  " + kTok + "@b:1  \n" + kTok + "@a:6466\n" + kTok + "@c",
       {"a:6466", "b:1", "c:6466"},
       ""},
      {"\n# x\n" + kTok + "@a\nbroken\n", {}, "line 4: expected token@host[:port]"},
      {kTok + "@a\n" + kTok + "@a:0\n", {}, "line 2: invalid port \"0\""},
  };
  for (auto& c : cases) {
    auto r = ParsePushTargets(asBytes(c.text));
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    std::vector<std::string> addrs;
    for (auto& t : *r) addrs.push_back(t.Addr);
    EXPECT_EQ(addrs, c.addrs) << c.text;
  }

  // Eight distinct targets (and repeats of them) are fine; a ninth is not.
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += target(i) + "\n" + target(i) + "\n";
  auto r8 = ParsePushTargets(asBytes(eight));
  ASSERT_TRUE(r8);
  EXPECT_EQ(r8->size(), 8u);
  auto r9 = ParsePushTargets(asBytes(eight + target(8) + "\n"));
  ASSERT_FALSE(r9);
  EXPECT_EQ(r9.error().text(), "more than 8 nodes");
}

TEST(PushTarget, ReadFileLimitsAndKinds) {
  TempDir d;
  std::string p = d.file("connect");

  auto missing = ReadPushFile(p);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_TRUE(missing->empty());

  // Exactly 4096 bytes: one target padded with a comment line.
  std::string line = kTok + "@node:7000\n";
  std::string full = line + "#" + std::string(4096 - line.size() - 2, 'x') + "\n";
  ASSERT_EQ(full.size(), 4096u);
  writeText(p, full);
  auto ok = ReadPushFile(p);
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0], (PushTarget{kTok, "node:7000"}));

  writeText(p, full + "\n");
  auto big = ReadPushFile(p);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), p + ": larger than 4096 bytes");

  writeText(p, "# x\nnot a target\n");
  auto bad = ReadPushFile(p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), p + ": line 2: expected token@host[:port]");

  std::string dir = d.file("dir");
  fs::create_directory(dir);
  auto isDir = ReadPushFile(dir);
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().text(), dir + ": not a regular file");

#ifndef _WIN32  // the Windows build's C++ library makes no symbolic links
  std::string link = d.file("link");
  fs::create_symlink(p, link);
  auto isLink = ReadPushFile(link);
  ASSERT_FALSE(isLink);
  EXPECT_EQ(isLink.error().text(), link + ": not a regular file");

  // A pipe would block the start for ever if it were read.
  std::string fifo = d.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto isFifo = ReadPushFile(fifo);
  ASSERT_FALSE(isFifo);
  EXPECT_EQ(isFifo.error().text(), fifo + ": not a regular file");
#endif
}

TEST(PushTarget, WriteAndReadBack) {
  TempDir d;
  std::string p = d.file("connect");
  std::vector<PushTarget> ts = {{kTok, "node:6466"}, {std::string(64, '9'), "[2001:db8::1]:7000"}};
  ASSERT_FALSE(WritePushFile(p, ts));
  EXPECT_EQ(readText(p),
            "# Orvik-Agent: nodes this agent connects to (token@host:port, one per line)\n" + kTok +
                "@node:6466\n" + std::string(64, '9') + "@[2001:db8::1]:7000\n");
#ifndef _WIN32  // Windows keeps no mode bits
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  auto back = ReadPushFile(p);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, ts);

  // A bad target writes nothing: the old file stays.
  for (auto bad : {PushTarget{"short", "node:1"}, PushTarget{kTok, ""}}) {
    Error e = WritePushFile(p, {ts[0], bad});
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "invalid push target");
    EXPECT_EQ(*ReadPushFile(p), ts);
  }
  ASSERT_FALSE(WritePushFile(p, {}));
  EXPECT_TRUE(ReadPushFile(p)->empty());
}

// What the parser accepts, written to the connect file, must read back: the
// longest forms (the default port added, brackets around a zoned IPv6 host).
TEST(PushTarget, LongestAcceptedFormsReadBack) {
  TempDir d;
  std::string p = d.file("connect");
  for (std::string host :
       {std::string(250, 'h'), std::string(253, 'h') + ":7", "fe80::1%" + std::string(240, 'z'),
        "[fe80::1%" + std::string(240, 'z') + "]"}) {
    auto t = ParsePushTarget(kTok + "@" + host);
    ASSERT_TRUE(t) << host.size() << ": " << t.error().text();
    EXPECT_EQ(t->Addr.size(), 255u) << host;
    ASSERT_FALSE(WritePushFile(p, {*t}));
    auto back = ReadPushFile(p);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, std::vector<PushTarget>{*t});
  }
}

TEST(PushTarget, AddMergesByAddress) {
  std::string t2 = std::string(16, '2'), t3 = std::string(16, '3');
  std::vector<PushTarget> base = {{kTok, "a:6466"}, {kTok, "b:6466"}};

  // Same address, new token: the token is replaced, the count stays.
  auto r = AddPushTargets(base, {{t2, "b:6466"}, {t3, "c:6466"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<PushTarget>{{kTok, "a:6466"}, {t2, "b:6466"}, {t3, "c:6466"}}));

  // Every entry with that address takes the token (a file may hold two tokens for one node).
  auto both = AddPushTargets({{kTok, "a:1"}, {t2, "a:1"}}, {{t3, "a:1"}});
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (std::vector<PushTarget>{{t3, "a:1"}, {t3, "a:1"}}));

  auto bad = AddPushTargets(base, {{t2, "c:1"}, {"UPPERCASE0123456", "d:1"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid push target");

  std::vector<PushTarget> eight;
  for (int i = 0; i < 8; ++i) eight.push_back({kTok, "n" + std::to_string(i) + ":1"});
  ASSERT_TRUE(AddPushTargets(eight, {{t2, "n3:1"}}));
  auto nine = AddPushTargets(eight, {{t2, "n8:1"}});
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().text(), "more than 8 nodes");
}
