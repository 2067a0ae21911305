// Private key files made by ssh-keygen (and openssl for the one form
// ssh-keygen does not write) in every form we read.
#include <gtest/gtest.h>
#include <gcrypt.h>
#include <sys/stat.h>

#include "internal/base/crypto.h"
#include "internal/ssh/keyparts.h"
#include "internal/ssh/keys.h"
#include "internal/ssh/keytest_util.h"
#include "internal/ssh/wire.h"

namespace orv::ssh {
namespace {

using namespace orv::ssh::testing;

struct KeyCase {
  const char* type;
  int bits;
  const char* format;  // "" for openssh-key-v1
  const char* pemLabel;
  const char* keyType;
};

const KeyCase kCases[] = {
    {"ed25519", 0, "", "OPENSSH PRIVATE KEY", "ssh-ed25519"},
    {"ecdsa", 256, "", "OPENSSH PRIVATE KEY", "ecdsa-sha2-nistp256"},
    {"ecdsa", 384, "", "OPENSSH PRIVATE KEY", "ecdsa-sha2-nistp384"},
    {"ecdsa", 521, "", "OPENSSH PRIVATE KEY", "ecdsa-sha2-nistp521"},
    {"rsa", 2048, "", "OPENSSH PRIVATE KEY", "ssh-rsa"},
    {"ecdsa", 256, "PEM", "EC PRIVATE KEY", "ecdsa-sha2-nistp256"},
    {"ecdsa", 384, "PEM", "EC PRIVATE KEY", "ecdsa-sha2-nistp384"},
    {"ecdsa", 521, "PEM", "EC PRIVATE KEY", "ecdsa-sha2-nistp521"},
    {"rsa", 2048, "PEM", "RSA PRIVATE KEY", "ssh-rsa"},
    {"ecdsa", 256, "PKCS8", "PRIVATE KEY", "ecdsa-sha2-nistp256"},
    {"ecdsa", 521, "PKCS8", "PRIVATE KEY", "ecdsa-sha2-nistp521"},
    {"rsa", 2048, "PKCS8", "PRIVATE KEY", "ssh-rsa"},
};

class SshKeygenFiles : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SshKeygenFiles, ParseSignVerifyAndWriteBack) {
  ORV_NEEDS_KEY_TOOLS();
  const KeyCase& c = GetParam();
  TempDir dir;
  std::string path = dir.file("key");
  ASSERT_TRUE(keygen(path, c.type, c.bits, c.format));
  std::string text = readText(path);
  ASSERT_NE(text.find(std::string("-----BEGIN ") + c.pemLabel + "-----"), std::string::npos);

  auto key = PrivateKey::parse(asBytes(text));
  ASSERT_TRUE(key) << key.error().text();
  const PublicKey& pub = key->publicKey();
  EXPECT_EQ(pub.type(), c.keyType);
  EXPECT_EQ(pub.fingerprint(), keygenFingerprint(path));
  EXPECT_EQ(pub.authorizedKey(), firstTwoFields(readText(path + ".pub")));
  EXPECT_EQ(key->comment(), std::string(c.format).empty() ? "test-comment" : "");

  // The public blob parses on its own into the same key.
  auto again = PublicKey::parseBlob(pub.blob());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, pub);

  // Every host key algorithm signs, and the signature verifies only for the
  // signed data and with its own algorithm name.
  std::vector<std::string> want = std::string(c.keyType) == "ssh-rsa"
                                      ? std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256"}
                                      : std::vector<std::string>{c.keyType};
  EXPECT_EQ(key->hostKeyAlgorithms(), want);
  for (const auto& alg : want) {
    auto sig = key->sign(alg, asBytes("exchange hash"));
    ASSERT_TRUE(sig) << alg << ": " << sig.error().text();
    Reader r(*sig);
    std::string name;
    ByteView raw;
    ASSERT_TRUE(r.text(name) && r.string(raw) && r.finish());
    EXPECT_EQ(name, alg);
    if (alg.starts_with("rsa-")) {
      EXPECT_EQ(raw.size(), size_t(c.bits / 8));
    }
    EXPECT_TRUE(pub.verify(alg, asBytes("exchange hash"), *sig).ok()) << alg;
    EXPECT_EQ(pub.verify(alg, asBytes("exchange hasH"), *sig).text(), "signature does not verify")
        << alg;
    for (const auto& other : want) {
      if (other != alg) {
        EXPECT_FALSE(pub.verify(other, asBytes("exchange hash"), *sig).ok());
      }
    }
  }
  EXPECT_FALSE(key->sign("ssh-rsa", asBytes("x")));
  EXPECT_FALSE(key->sign("ssh-dss", asBytes("x")));

  // Our openssh-key-v1 form of the key is read by ssh-keygen and by us.
  std::string ours = key->toOpenSSH();
  std::string ourPath = dir.file("ours");
  writeText(ourPath, ours);
  chmod(ourPath.c_str(), 0600);
  auto derived = run("ssh-keygen -y -f " + ourPath);
  ASSERT_TRUE(derived) << ours;
  EXPECT_EQ(firstTwoFields(*derived), pub.authorizedKey());
  auto back = PrivateKey::parse(asBytes(ours));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->publicKey(), pub);
  auto sig = back->sign(want.front(), asBytes("data"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(pub.verify(want.front(), asBytes("data"), *sig).ok());
}

INSTANTIATE_TEST_SUITE_P(AllForms, SshKeygenFiles, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<KeyCase>& i) {
                           return std::string(i.param.type) +
                                  (i.param.bits ? std::to_string(i.param.bits) : "") +
                                  (i.param.format[0] ? std::string("_") + i.param.format
                                                     : std::string());
                         });

// ssh-keygen writes Ed25519 only in its own form; openssl writes PKCS#8.
TEST(Pkcs8, Ed25519FromOpenssl) {
  ORV_NEEDS_KEY_TOOLS();
  TempDir dir;
  std::string path = dir.file("k.pem");
  if (!run("openssl genpkey -algorithm ed25519 -out " + path))
    GTEST_SKIP() << "openssl not available";
  auto pubDer =
      run("openssl pkey -in " + path + " -pubout -outform DER | od -An -v -tx1 | tr -d ' \\n'");
  ASSERT_TRUE(pubDer);
  Bytes der = unhex(*pubDer);
  ASSERT_GE(der.size(), 32u);
  Bytes point(der.end() - 32, der.end());

  auto key = PrivateKey::parse(asBytes(readText(path)));
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->publicKey().type(), "ssh-ed25519");
  EXPECT_EQ(KeyParts::a(key->publicKey()), point);
  auto sig = key->sign("ssh-ed25519", asBytes("m"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(key->publicKey().verify("ssh-ed25519", asBytes("m"), *sig).ok());
}

TEST(PrivateKeyFile, EncryptedKeysGiveAClearError) {
  ORV_NEEDS_KEY_TOOLS();
  TempDir dir;
  ASSERT_TRUE(keygen(dir.file("a"), "ed25519", 0, "", "secret pass"));
  ASSERT_TRUE(keygen(dir.file("b"), "rsa", 2048, "PEM", "secret pass"));
  auto a = PrivateKey::parse(asBytes(readText(dir.file("a"))));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "encrypted private keys are not supported (cipher \"aes256-ctr\")");
  auto b = PrivateKey::parse(asBytes(readText(dir.file("b"))));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "encrypted private keys are not supported");
  std::string pkcs8 =
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n-----END ENCRYPTED PRIVATE KEY-----\n";
  auto c = PrivateKey::parse(asBytes(pkcs8));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "encrypted private keys are not supported");
}

// Re-armours an openssh-key-v1 body after a change.
std::string armour(ByteView bin) {
  std::string b64 = base64Encode(bin), out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  return out + "-----END OPENSSH PRIVATE KEY-----\n";
}

Bytes body(const std::string& text) {
  std::string b64;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("-----")) b64 += line;
  }
  return base64Decode(b64).value_or(Bytes{});
}

TEST(PrivateKeyFile, GarbageAndDamage) {
  ORV_NEEDS_KEY_TOOLS();
  auto key = PrivateKey::generateEd25519("c");
  ASSERT_TRUE(key);
  auto other = PrivateKey::generateEd25519("c");
  ASSERT_TRUE(other);
  std::string good = key->toOpenSSH();
  Bytes bin = body(good);
  ASSERT_FALSE(bin.empty());

  // The private section starts after magic, "none", "none", "", 1, blob.
  size_t privAt = 15 + 8 + 8 + 4 + 4 + 4 + key->publicKey().blob().size() + 4;
  Bytes checkDiffers = bin;
  checkDiffers[privAt] ^= 0xff;
  Bytes badPad = bin;
  badPad.back() ^= 0x40;
  Bytes twoKeys = bin;
  twoKeys[15 + 8 + 8 + 4 + 3] = 2;
  // The public blob of another key in front of this private section.
  Bytes mismatched = bin;
  const Bytes& ob = other->publicKey().blob();
  std::copy(ob.begin(), ob.end(), mismatched.begin() + 15 + 8 + 8 + 4 + 4 + 4);

  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"empty", "", "not a private key file"},
      {"public key", key->publicKey().authorizedKey() + "\n", "not a private key file"},
      {"no end", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n", "key file has no end line"},
      {"bad base64",
       "-----BEGIN OPENSSH PRIVATE KEY-----\n@@@@\n-----END OPENSSH PRIVATE KEY-----\n",
       "key file is not valid base64"},
      {"other label", "-----BEGIN DSA PRIVATE KEY-----\nAAAA\n-----END DSA PRIVATE KEY-----\n",
       "unsupported key file (DSA PRIVATE KEY)"},
      {"not openssh", armour(asBytes("openssh-key-v2")), "not an openssh-key-v1 key"},
      {"check differs", armour(checkDiffers), "corrupt private key (check values differ)"},
      {"bad padding", armour(badPad), "malformed openssh-key-v1 padding"},
      {"two keys", armour(twoKeys), "key file holds 2 keys, want 1"},
      {"mismatched", armour(mismatched), "private key does not belong to its public key"},
      {"rsa der garbage", "-----BEGIN RSA PRIVATE KEY-----\nMAA=\n-----END RSA PRIVATE KEY-----\n",
       "malformed RSA private key"},
      {"ec der garbage", "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n",
       "malformed EC private key"},
      {"pkcs8 garbage", "-----BEGIN PRIVATE KEY-----\nMAMCAQA=\n-----END PRIVATE KEY-----\n",
       "malformed PKCS#8 private key"},
  };
  for (const auto& c : cases) {
    auto r = PrivateKey::parse(asBytes(c.text));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }

  // Every truncation of a real file of each form fails cleanly.
  TempDir dir;
  std::vector<Bytes> bodies = {bin};
  for (auto [t, b, f] : {std::tuple{"rsa", 1024, "PEM"},
                         {"ecdsa", 256, "PEM"},
                         {"ecdsa", 384, "PKCS8"},
                         {"rsa", 1024, ""}}) {
    std::string p = dir.file(std::string(t) + std::to_string(b) + f);
    ASSERT_TRUE(keygen(p, t, b, f));
    bodies.push_back(body(readText(p)));
    std::string text = readText(p);
    std::string label = text.substr(11, text.find("-----", 11) - 11);
    for (size_t n = 0; n < bodies.back().size(); ++n) {
      std::string b64 = base64Encode(ByteView(bodies.back()).first(n));
      std::string cut = "-----BEGIN " + label + "-----\n" + b64 + "\n-----END " + label + "-----\n";
      EXPECT_FALSE(PrivateKey::parse(asBytes(cut))) << p << " cut at " << n;
    }
  }
  for (size_t n = 0; n < bin.size(); ++n)
    EXPECT_FALSE(PrivateKey::parse(asBytes(armour(ByteView(bin).first(n))))) << n;
}

TEST(PrivateKeyFile, RsaKeyWithWrongExponentIsRefused) {
  ORV_NEEDS_KEY_TOOLS();
  TempDir dir;
  ASSERT_TRUE(keygen(dir.file("rsa"), "rsa", 1024));
  Bytes bin = body(readText(dir.file("rsa")));
  // Walk to the private exponent in the private section and change it.
  Reader r(bin);
  ByteView skip, pub, priv;
  uint32_t n;
  ASSERT_TRUE(r.raw(15, skip) && r.string(skip) && r.string(skip) && r.string(skip) && r.u32(n) &&
              r.string(pub) && r.string(priv));
  size_t privAt = bin.size() - priv.size();
  Reader p(priv);
  uint32_t c;
  ByteView v;
  ASSERT_TRUE(p.u32(c) && p.u32(c) && p.string(v) && p.string(v) && p.string(v));
  size_t dAt = privAt + p.offset() + 4 + 10;  // inside d's value
  bin[dAt] ^= 0x01;
  auto key = PrivateKey::parse(asBytes(armour(bin)));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), "RSA private key does not match its public key");
}

TEST(PrivateKeyFile, CrLfAndSurroundingText) {
  auto key = PrivateKey::generateEd25519("c");
  ASSERT_TRUE(key);
  std::string text = key->toOpenSSH(), crlf;
  for (char ch : text) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  auto r = PrivateKey::parse(asBytes("leading words\r\n" + crlf + "trailing"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->publicKey(), key->publicKey());
}

// The data an SSHSIG signature covers (ssh-keygen -Y): the same SSH signature
// format as in user authentication, over different bytes, which lets
// ssh-keygen check our signatures and us check its.
Bytes sshsigSignedData(std::string_view ns, ByteView message) {
  Bytes h(64);
  gcry_md_hash_buffer(GCRY_MD_SHA512, h.data(), message.data(), message.size());
  Writer w;
  w.raw("SSHSIG").string(ns).string("").string("sha512").string(h);
  return w.take();
}

TEST(OpenSshInterop, SignaturesCheckedBothWays) {
  ORV_NEEDS_KEY_TOOLS();
  TempDir dir;
  std::string msgPath = dir.file("message");
  std::string message = "what the node sent";
  writeText(msgPath, message);
  for (auto [type, bits] :
       {std::pair{"ed25519", 0}, {"ecdsa", 256}, {"ecdsa", 384}, {"ecdsa", 521}, {"rsa", 2048}}) {
    std::string keyPath = dir.file(std::string(type) + std::to_string(bits));
    ASSERT_TRUE(keygen(keyPath, type, bits));
    auto key = PrivateKey::parse(asBytes(readText(keyPath)));
    ASSERT_TRUE(key) << key.error().text();
    Bytes signedData = sshsigSignedData("orvik-test", asBytes(message));

    // ssh-keygen checks what we sign, with every algorithm of the key.
    for (const auto& alg : key->hostKeyAlgorithms()) {
      auto sig = key->sign(alg, signedData);
      ASSERT_TRUE(sig);
      Writer blob;
      blob.raw("SSHSIG")
          .u32(1)
          .string(key->publicKey().blob())
          .string("orvik-test")
          .string("")
          .string("sha512");
      blob.string(*sig);
      std::string b64 = base64Encode(blob.bytes()), armoured = "-----BEGIN SSH SIGNATURE-----\n";
      for (size_t i = 0; i < b64.size(); i += 70) armoured += b64.substr(i, 70) + "\n";
      armoured += "-----END SSH SIGNATURE-----\n";
      std::string sigPath = keyPath + "." + alg + ".sig";
      writeText(sigPath, armoured);
      EXPECT_TRUE(
          run("ssh-keygen -Y check-novalidate -n orvik-test -s " + sigPath + " < " + msgPath))
          << type << bits << " " << alg;
      // A changed message is refused by ssh-keygen as well: the check is real.
      EXPECT_FALSE(run("echo other | ssh-keygen -Y check-novalidate -n orvik-test -s " + sigPath));
    }

    // We check what ssh-keygen signs.
    ASSERT_TRUE(
        run("ssh-keygen -Y sign -q -f " + keyPath + " -n orvik-test " + msgPath + " </dev/null"));
    std::string armoured = readText(msgPath + ".sig");
    std::filesystem::remove(msgPath + ".sig");
    std::string b64;
    std::istringstream in(armoured);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("-----")) b64 += line;
    }
    auto bin = base64Decode(b64);
    ASSERT_TRUE(bin);
    Reader r(*bin);
    ByteView magic, pubBlob, ns, reserved, sig;
    uint32_t version;
    std::string hashAlg;
    ASSERT_TRUE(r.raw(6, magic) && r.u32(version) && r.string(pubBlob) && r.string(ns) &&
                r.string(reserved) && r.text(hashAlg) && r.string(sig) && r.finish());
    ASSERT_EQ(hashAlg, "sha512");
    auto pub = PublicKey::parseBlob(pubBlob);
    ASSERT_TRUE(pub);
    EXPECT_EQ(*pub, key->publicKey());
    Reader sr(sig);
    std::string sigAlg;
    ASSERT_TRUE(sr.text(sigAlg));
    EXPECT_TRUE(pub->verify(sigAlg, signedData, sig).ok())
        << sigAlg << ": " << pub->verify(sigAlg, signedData, sig).text();
    EXPECT_FALSE(pub->verify(sigAlg, sshsigSignedData("orvik-test", asBytes("other")), sig).ok());
  }
}

TEST(PrivateKey, EmptyKeyDoesNothing) {
  PrivateKey k;
  EXPECT_TRUE(k.publicKey().type().empty());
  EXPECT_TRUE(k.hostKeyAlgorithms().empty());
  EXPECT_FALSE(k.sign("ssh-ed25519", asBytes("x")));
  EXPECT_EQ(k.toOpenSSH(), "");
}

}  // namespace
}  // namespace orv::ssh
