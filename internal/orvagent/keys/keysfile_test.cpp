#include "internal/orvagent/keys/keysfile.h"

#include <gtest/gtest.h>

#include "internal/sys/fake/tempdir.h"

#include <filesystem>
#include <random>

#include "internal/orvagent/keys/keyfixtures_test.h"
#include "internal/ssh/wire.h"
#include "internal/sys/fs.h"

namespace orv::agent {
namespace {

using namespace testkeys;
using Patterns = std::vector<std::string>;

TEST(ParseKeyLine, Table) {
  // A key line of exactly the longest length, padded in its comment.
  std::string longest = with("", kEd25519, " ");
  longest += std::string(kMaxKeyLine - longest.size(), 'c');
  struct Case {
    std::string name;
    std::string line;
    std::string wantErr;  // empty: accepted
    std::optional<Patterns> wantFrom = std::nullopt;
    std::string wantComment = "";
  } cases[] = {
      {"ed25519 with comment", with("", kEd25519, " node-1"), "", std::nullopt, "node-1"},
      {"comment with blanks", with("", kEd25519, "  a b\tc  "), "", std::nullopt, "a b\tc"},
      {"tabs between fields", "ssh-ed25519\t\t" + dataOf(kEd25519) + "\tx", "", std::nullopt, "x"},
      {"indented, CR at the end", with("  ", kEd25519, " c\r"), "", std::nullopt, "c"},
      {"ecdsa p256", kECDSA256, ""},
      {"ecdsa p384", kECDSA384, ""},
      {"rsa 2048 bits", kRSA2048, ""},
      {"rsa 3072 bits", kRSA3072, ""},
      {"rsa 2047 bits", kRSA2047, "RSA key shorter than 2048 bits"},
      {"dsa", kDSA, "key type ssh-dss not allowed"},
      {"certificate", kEd25519Cert, "key type ssh-ed25519-cert-v01@openssh.com not allowed"},
      {"type word differs from key data", "ssh-rsa " + dataOf(kEd25519), "not a public key"},
      {"bad base64", "ssh-ed25519 AAAA!!!", "not a public key"},
      {"type word alone", "ssh-ed25519", "not a public key"},
      {"longest line", longest, "", std::nullopt, longest.substr(longest.rfind(' ') + 1)},
      {"line too long", longest + "c", "line too long"},
      // Options.
      {"from list", with("from=\"10.0.0.0/8,!10.1.2.3\" ", kEd25519), "",
       Patterns{"10.0.0.0/8", "!10.1.2.3"}},
      {"from with blanks inside quotes", with("from=\"10.0.0.1, 10.0.0.2 \" ", kEd25519, " c"), "",
       Patterns{"10.0.0.1", "10.0.0.2"}, "c"},
      {"from without quotes", with("from=10.0.0.1 ", kEd25519), "", Patterns{"10.0.0.1"}},
      {"option names in any case", with("FROM=\"10.0.0.1\",No-Pty,restrict ", kEd25519), "",
       Patterns{"10.0.0.1"}},
      {"all flag options, empty options dropped",
       with(",,restrict,no-port-forwarding,,no-agent-forwarding,no-x11-forwarding,no-pty,no-user-"
            "rc ",
            kEd25519),
       ""},
      {"two from options", with("from=\"10.0.0.1\",from=\"10.0.0.2\" ", kEd25519),
       "more than one from= option"},
      {"flag with a value", with("no-pty=yes ", kEd25519), "option \"no-pty\" not supported"},
      {"command", with("command=\"ls -l\" ", kEd25519), "option \"command\" not supported"},
      {"from without =", with("from,no-pty ", kEd25519), "option \"from\" not supported"},
      {"escaped quote stays inside", with("environment=\"A=\\\"x y\\\"\" ", kEd25519),
       "option \"environment\" not supported"},
      {"unmatched quote", with("from=\"10.0.0.1 ", kEd25519), "not a public key"},
      {"options without key", "no-pty", "not a public key"},
      {"options type mismatch", "no-pty ssh-rsa " + dataOf(kEd25519), "not a public key"},
      {"options before a dsa key", with("no-pty ", kDSA), "key type ssh-dss not allowed"},
      // from= patterns.
      {"empty from", with("from=\"\" ", kEd25519), "from=: empty pattern"},
      {"lone !", with("from=\"!\" ", kEd25519), "from=: empty pattern"},
      {"empty piece", with("from=\"10.0.0.1,,10.0.0.2\" ", kEd25519), "from=: empty pattern"},
      {"host bits set", with("from=\"10.0.0.1/8\" ", kEd25519),
       "from=: invalid network \"10.0.0.1/8\""},
      {"mapped network too short", with("from=\"::ffff:0:0/95\" ", kEd25519),
       "from=: invalid network \"::ffff:0:0/95\""},
      {"negated bad network keeps !", with("from=\"!10.0.0.0/33\" ", kEd25519),
       "from=: invalid network \"!10.0.0.0/33\""},
      {"zone on a network", with("from=\"fe80::%eth0/64\" ", kEd25519),
       "from=: invalid network \"fe80::%eth0/64\""},
      {"zone on global address", with("from=\"2001:db8::1%eth0\" ", kEd25519),
       "from=: pattern \"2001:db8::1%eth0\": zone only for link-local addresses"},
      {"zone on link-local", with("from=\"fe80::1%eth0,!fe80::2%3\" ", kEd25519), "",
       Patterns{"fe80::1%eth0", "!fe80::2%3"}},
      {"host name", with("from=\"host.example\" ", kEd25519),
       "from=: pattern \"host.example\" not supported (IP, CIDR or IPv4 with * and ?)"},
      {"IPv6 wildcard", with("from=\"2001:db8::*\" ", kEd25519),
       "from=: pattern \"2001:db8::*\" not supported (wildcards only for IPv4 - use CIDR for "
       "IPv6)"},
      {"IPv4 wildcards", with("from=\"10.*,!192.168.1.?,*\" ", kEd25519), "",
       Patterns{"10.*", "!192.168.1.?", "*"}},
  };
  for (const auto& c : cases) {
    auto got = parseKeyLine(c.line);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.wantErr) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->from, c.wantFrom) << c.name;
    EXPECT_EQ(got->comment, c.wantComment) << c.name;
    EXPECT_EQ(got->wire, got->key.blob()) << c.name;
    EXPECT_FALSE(got->wire.empty()) << c.name;
  }
}

// Hand-built ssh-rsa key data, for sizes and shapes no key generator makes.
std::string rsaLine(ByteView e, ByteView n, ByteView tail = {}) {
  ssh::Writer w;
  w.string("ssh-rsa").mpint(e).mpint(n).raw(tail);
  return "ssh-rsa " + base64Encode(w.bytes()) + " hand-made";
}

TEST(ParseKeyLine, RSAKeysBelowOurMinimumAreShortWhateverTheLibraryAllows) {
  // Odd moduli with the top bit set: 1000, 1504 and 2048 bits.
  Bytes n1000(125, 0xc5), n1504(188, 0xc5), n2048(256, 0xc5), evenN(256, 0xc4);
  Bytes e65537 = {0x01, 0x00, 0x01}, eHuge(9, 0x01);
  const uint8_t zero[] = {0};
  struct Case {
    std::string name;
    std::string line;
    std::string wantErr;  // empty: accepted
  } cases[] = {
      {"2048 bits", rsaLine(e65537, n2048), ""},
      // The library itself takes 1024 bits and more.
      {"1504 bits", rsaLine(e65537, n1504), "RSA key shorter than 2048 bits"},
      {"1000 bits", rsaLine(e65537, n1000), "RSA key shorter than 2048 bits"},
      {"zero exponent", rsaLine({}, n2048), "RSA key shorter than 2048 bits"},
      {"huge exponent, short modulus", rsaLine(eHuge, n1000), "RSA key shorter than 2048 bits"},
      {"huge exponent", rsaLine(eHuge, n2048), "invalid RSA key"},
      {"even modulus", rsaLine(e65537, evenN), "invalid RSA key"},
      {"trailing byte", rsaLine(e65537, n2048, zero), "invalid RSA key"},
      {"no modulus",
       "ssh-rsa " + base64Encode(ssh::Writer().string("ssh-rsa").mpint(e65537).bytes()),
       "invalid RSA key"},
  };
  for (const auto& c : cases) {
    auto got = parseKeyLine(c.line);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->comment, "hand-made") << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text(), c.wantErr) << c.name;
  }
}

TEST(ParseKeyLine, TellsWhetherAnOptionsFieldIsThere) {
  struct Case {
    std::string line;
    bool want;
  } cases[] = {
      {with("", kEd25519, " no-pty"), false},
      {with("no-pty ", kEd25519), true},
      {with(",, ", kEd25519), true},
      {with("from=\"10.0.0.0/8\" ", kEd25519), true},
  };
  for (const auto& c : cases) {
    auto got = parseKeyLine(c.line);
    ASSERT_TRUE(got.has_value()) << c.line;
    EXPECT_EQ(got->hasOptions, c.want) << c.line;
  }
}

TEST(ParseKeyLine, WireIsTheDecodedKeyData) {
  auto e = parseKeyLine(kECDSA256);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->wire, *base64Decode(dataOf(kECDSA256)));
  EXPECT_EQ(e->key.type(), "ecdsa-sha2-nistp256");
  EXPECT_EQ(e->key.fingerprint(), kECDSA256Fingerprint);
}

TEST(ParseKeys, LenientAndStrict) {
  std::string file = std::string("# nodes\r\n") + kEd25519 + " a\r\n\r\n   " + kECDSA256 +
                     " b\r\n" + "ssh-ed25519 broken\n" + "\t# indented comment\n" +
                     with("no-pty=1 ", kEd25519) + "\n" + kDSA + "\n" + kRSA2048;
  auto lenient = parseKeys(asBytes(file), false);
  ASSERT_EQ(lenient.entries.size(), 3u);
  EXPECT_EQ(lenient.entries[0].comment, "a");
  EXPECT_EQ(lenient.entries[1].comment, "b");
  EXPECT_EQ(lenient.entries[2].key.type(), "ssh-rsa");
  EXPECT_EQ(lenient.err.text(),
            "line 5: not a public key; line 7: option \"no-pty\" not supported; "
            "line 8: key type ssh-dss not allowed");

  auto strict = parseKeys(asBytes(file), true);
  EXPECT_TRUE(strict.entries.empty());
  EXPECT_EQ(strict.err.text(), "line 5: not a public key");

  // CRLF and LF forms give the same keys.
  std::string lf = file;
  std::erase(lf, '\r');
  auto lfKeys = parseKeys(asBytes(lf), false);
  ASSERT_EQ(lfKeys.entries.size(), 3u);
  EXPECT_EQ(lfKeys.err.text(), lenient.err.text());

  for (const char* empty : {"", "\n", "# only a comment\n\n"}) {
    auto got = parseKeys(asBytes(empty), true);
    EXPECT_TRUE(got.entries.empty());
    EXPECT_FALSE(got.err) << got.err.text();
  }
}

TEST(ParseKeys, AtMostHundredKeys) {
  std::string file = "# header\n";
  for (int i = 0; i < 101; ++i) file += with("", kEd25519, " k" + std::to_string(i) + "\n");
  file += "garbage after the limit\n";

  auto lenient = parseKeys(asBytes(file), false);
  ASSERT_EQ(lenient.entries.size(), 100u);
  EXPECT_EQ(lenient.entries[99].comment, "k99");
  // Reading stops at the 101st key (line 102); later lines are not looked at.
  EXPECT_EQ(lenient.err.text(), "line 102: more than 100 keys");

  auto strict = parseKeys(asBytes(file), true);
  EXPECT_TRUE(strict.entries.empty());
  EXPECT_EQ(strict.err.text(), "more than 100 keys");
}

TEST(FromAllows, Table) {
  auto ifIndex = [](std::string_view name) -> std::optional<uint32_t> {
    if (name == "eth0") return 3;
    return std::nullopt;
  };
  struct Case {
    Patterns patterns;
    const char* addr;
    bool want;
  } cases[] = {
      {{}, "192.0.2.1", true},
      {{"10.0.0.0/8", "!10.1.2.3"}, "10.9.9.9", true},
      {{"10.0.0.0/8", "!10.1.2.3"}, "10.1.2.3", false},
      {{"10.0.0.0/8", "!10.1.2.3"}, "192.168.1.1", false},
      {{"!10.1.2.3", "10.0.0.0/8"}, "10.1.2.3", false},
      {{"!10.1.2.3"}, "10.9.9.9", false},
      {{"*"}, "2001:db8::1", true},
      {{"*"}, "10.1.2.3", true},
      {{"**"}, "2001:db8::1", true},
      {{"10.*"}, "10.1.2.3", true},
      {{"10.*"}, "2001:db8::1", false},
      {{"10.*"}, "::ffff:10.1.2.3", true},
      {{"192.168.1.?"}, "192.168.1.5", true},
      {{"192.168.1.?"}, "192.168.1.50", false},
      {{"1?.*.3"}, "10.1.2.3", true},
      {{"::ffff:10.0.0.0/104"}, "10.1.2.3", true},
      {{"::ffff:10.0.0.0/104"}, "::ffff:10.1.2.3", true},
      {{"::ffff:10.0.0.0/104"}, "11.0.0.1", false},
      {{"10.0.0.0/8"}, "::ffff:10.0.0.1", true},
      {{"10.0.0.1"}, "::ffff:10.0.0.1", true},
      {{"::ffff:10.0.0.1"}, "10.0.0.1", true},
      {{"2001:db8::/32"}, "2001:db8::5", true},
      {{"2001:db8::/32"}, "10.0.0.1", false},
      {{"0.0.0.0/0"}, "2001:db8::5", false},
      {{"::/0"}, "10.0.0.1", false},
      {{"2001:db8::1"}, "2001:db8:0:0::1", true},
      {{"fe80::1%eth0"}, "fe80::1%3", true},
      {{"fe80::1%eth0"}, "fe80::1%eth0", true},
      {{"fe80::1%eth0"}, "fe80::1%4", false},
      {{"fe80::1%eth0"}, "fe80::1", false},
      {{"fe80::1%3"}, "fe80::1%03", true},
      {{"fe80::1"}, "fe80::1%3", true},
      {{"fe80::/10"}, "fe80::1%3", true},
      // One invalid pattern makes the whole list allow nothing.
      {{"10.0.0.0/8", "host.example"}, "10.0.0.1", false},
      {{"*", "10.0.0.1/8"}, "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    auto addr = IPAddr::parse(c.addr);
    ASSERT_TRUE(addr.has_value()) << c.addr;
    std::string list;
    for (const auto& p : c.patterns) list += p + ",";
    EXPECT_EQ(fromAllows(c.patterns, *addr, ifIndex), c.want) << list << " / " << c.addr;
  }
}

TEST(ZoneEqual, Table) {
  auto ifIndex = [](std::string_view name) -> std::optional<uint32_t> {
    if (name == "eth0") return 3;
    return std::nullopt;
  };
  struct Case {
    const char* a;
    const char* b;
    bool want;
    bool lookup = true;
  } cases[] = {
      {"", "", true},
      {"", "3", false},
      {"eth0", "", false},
      {"eth0", "eth0", true},
      {"eth0", "eth1", false},
      {"3", "3", true},
      {"3", "003", true},
      {"3", "4", false},
      {"eth0", "3", true},
      {"3", "eth0", true},
      {"eth0", "4", false},
      {"wlan9", "3", false},
      {"eth0", "3", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zoneEqual(c.a, c.b, c.lookup ? InterfaceIndexFn(ifIndex) : InterfaceIndexFn()),
              c.want)
        << c.a << " / " << c.b;
  }
}

TEST(WriteKeysFile, CreatesDirectoriesAndPrivateFile) {
  namespace fs = std::filesystem;
  sys::TempDir tmp;
  fs::path dir = fs::path(tmp.path()) / "k";
  std::string path = (dir / "a" / "b" / "keys").string();
  std::string text = std::string(kEd25519) + "\n";
  ASSERT_FALSE(WriteKeysFile(path, asBytes(text)));
  auto back = sys::readFile(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(asText(*back), text);
#ifndef _WIN32  // Windows keeps no mode bits; the settings directory's ACL protects the file
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "a" / "b").permissions() & fs::perms::all, fs::perms::owner_all);
#endif

  // Replacing keeps one file and no temporary beside it.
  ASSERT_FALSE(WriteKeysFile(path, asBytes("# none\n")));
  EXPECT_EQ(asText(*sys::readFile(path)), "# none\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a" / "b"), fs::directory_iterator()), 1);

  // A directory that cannot be made is an error, and nothing is written.
  std::string blocked = (dir / "keys" / "sub" / "keys").string();
  ASSERT_FALSE(WriteKeysFile((dir / "keys").string(), asBytes("x")));
  EXPECT_TRUE(WriteKeysFile(blocked, asBytes("x")));
}

}  // namespace
}  // namespace orv::agent
