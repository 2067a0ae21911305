#include "internal/ssh/keys.h"

#include <gtest/gtest.h>

#include <variant>

#include "internal/base/crypto.h"
#include "internal/ssh/keyparts.h"
#include "internal/ssh/keytest_util.h"
#include "internal/ssh/wire.h"

namespace orv::ssh {
namespace {

using namespace orv::ssh::testing;

// The signature part (string) of an SSH signature.
Bytes rawSignature(ByteView sshSig) {
  Reader r(sshSig);
  std::string alg;
  ByteView sig;
  EXPECT_TRUE(r.text(alg) && r.string(sig) && r.finish());
  return Bytes(sig.begin(), sig.end());
}

Bytes sshSignature(std::string_view alg, ByteView sig) {
  Writer w;
  w.string(alg).string(sig);
  return w.take();
}

// RFC 8032 section 7.1, test 1: known seed, public key and signature of the
// empty message.
TEST(Ed25519, KnownAnswer) {
  Bytes seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  Bytes point = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  Bytes want = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd2"
      "5bf5f0595bbe24655141438e7a100b");
  auto key = PrivateKeyParts::ed25519(seed, "kat");
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(KeyParts::a(key->publicKey()), point);

  auto sig = key->sign("ssh-ed25519", {});
  ASSERT_TRUE(sig) << sig.error().text();
  EXPECT_EQ(*sig, sshSignature("ssh-ed25519", want));

  auto pub = ed25519PublicKey(point);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(pub->verify("ssh-ed25519", {}, sshSignature("ssh-ed25519", want)).ok());
  Bytes bad = want;
  bad[10] ^= 1;
  EXPECT_EQ(pub->verify("ssh-ed25519", {}, sshSignature("ssh-ed25519", bad)).text(),
            "signature does not verify");
  EXPECT_FALSE(pub->verify("ssh-ed25519", asBytes("x"), sshSignature("ssh-ed25519", want)).ok());

  // The same signature with S + L (the group order) in place of S: the same
  // point arithmetic, but not the one encoding RFC 8032 allows.
  const Bytes order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Bytes malleable = want;
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned v = malleable[32 + i] + order[i] + carry;
    malleable[32 + i] = uint8_t(v);
    carry = v >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_EQ(pub->verify("ssh-ed25519", {}, sshSignature("ssh-ed25519", malleable)).text(),
            "non-canonical ed25519 signature");
}

TEST(Ed25519, GeneratedKeyRoundTripsThroughSshKeygen) {
  ORV_NEEDS_KEY_TOOLS();
  TempDir dir;
  auto key = PrivateKey::generateEd25519("orvik-agent");
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->publicKey().type(), "ssh-ed25519");
  EXPECT_EQ(key->hostKeyAlgorithms(), std::vector<std::string>{"ssh-ed25519"});
  std::string text = key->toOpenSSH();
  writeText(dir.file("k"), text);
  chmod(dir.file("k").c_str(), 0600);

  // ssh-keygen reads our file and sees the same public key and fingerprint.
  auto derived = run("ssh-keygen -y -f " + dir.file("k"));
  ASSERT_TRUE(derived);
  EXPECT_EQ(firstTwoFields(*derived), key->publicKey().authorizedKey());
  EXPECT_EQ(keygenFingerprint(dir.file("k")), key->publicKey().fingerprint());

  auto again = PrivateKey::parse(asBytes(text));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->publicKey(), key->publicKey());
  EXPECT_EQ(again->comment(), "orvik-agent");

  auto sig = key->sign("ssh-ed25519", asBytes("exchange hash"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(again->publicKey().verify("ssh-ed25519", asBytes("exchange hash"), *sig).ok());

  // Two keys are never the same.
  auto other = PrivateKey::generateEd25519("orvik-agent");
  ASSERT_TRUE(other);
  EXPECT_NE(other->publicKey(), key->publicKey());
}

TEST(Ed25519, FileLayout) {
  auto key = PrivateKey::generateEd25519("orvik-agent");
  ASSERT_TRUE(key);
  std::string text = key->toOpenSSH();
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  const std::string end = "-----END OPENSSH PRIVATE KEY-----\n";
  ASSERT_EQ(text.substr(0, begin.size()), begin);
  ASSERT_EQ(text.substr(text.size() - end.size()), end);
  std::string body = text.substr(begin.size(), text.size() - begin.size() - end.size());
  std::string b64;
  std::istringstream lines(body);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  ASSERT_FALSE(all.empty());
  for (size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i].size(), 70u) << i;
  EXPECT_LE(all.back().size(), 70u);
  for (auto& l : all) b64 += l;
  auto bin = base64Decode(b64);
  ASSERT_TRUE(bin);

  Reader r(*bin);
  ByteView magic, kdfOpts, pub, priv;
  std::string cipher, kdf;
  uint32_t n;
  ASSERT_TRUE(r.raw(15, magic) && r.text(cipher) && r.text(kdf) && r.string(kdfOpts) && r.u32(n) &&
              r.string(pub) && r.string(priv) && r.finish());
  EXPECT_EQ(asText(magic), std::string_view("openssh-key-v1\0", 15));
  EXPECT_EQ(cipher, "none");
  EXPECT_EQ(kdf, "none");
  EXPECT_TRUE(kdfOpts.empty());
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(Bytes(pub.begin(), pub.end()), key->publicKey().blob());
  EXPECT_EQ(priv.size() % 8, 0u);
  Reader p(priv);
  uint32_t c1, c2;
  std::string type, comment;
  ByteView point, both;
  ASSERT_TRUE(p.u32(c1) && p.u32(c2) && p.text(type) && p.string(point) && p.string(both) &&
              p.text(comment));
  EXPECT_EQ(c1, c2);
  EXPECT_EQ(comment, "orvik-agent");
  ByteView pad = p.rest();
  EXPECT_LT(pad.size(), 8u);
  for (size_t i = 0; i < pad.size(); ++i) EXPECT_EQ(pad[i], i + 1);

  // The check value is random, not fixed.
  std::string text2 = key->toOpenSSH();
  EXPECT_NE(text, text2);
}

TEST(AcceptedAlgorithms, OrderAndFit) {
  EXPECT_EQ(acceptedSignatureAlgorithms(),
            (std::vector<std::string>{"ssh-ed25519", "sk-ssh-ed25519@openssh.com",
                                      "sk-ecdsa-sha2-nistp256@openssh.com", "ecdsa-sha2-nistp256",
                                      "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "rsa-sha2-256",
                                      "rsa-sha2-512"}));
}

TEST(AuthorizedKeyData, ParsesTypeDataAndComment) {
  auto key = PrivateKey::generateEd25519("");
  ASSERT_TRUE(key);
  std::string ak = key->publicKey().authorizedKey();
  auto parsed = parseAuthorizedKeyData("  " + ak + " \t node key one \r\n");
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->key, key->publicKey());
  EXPECT_EQ(parsed->comment, "node key one");
  EXPECT_EQ(parsed->key.fingerprint(), keyFingerprint(key->publicKey().blob()));
  EXPECT_EQ(parsed->key.fingerprint().size(), 7u + 43u);

  auto bare = parseAuthorizedKeyData(ak);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->comment, "");

  std::string b64 = ak.substr(ak.find(' ') + 1);
  struct Case {
    std::string line, error;
  } cases[] = {
      {"", "missing key type"},
      {"ssh-ed25519", "missing key data"},
      {"ssh-ed25519 ", "missing key data"},
      {"ssh-ed25519 !!!!", "key data is not valid base64"},
      {"ssh-ed25519 " + b64.substr(0, b64.size() - 3), "key data is not valid base64"},
      {"ssh-rsa " + b64, "key type \"ssh-rsa\" does not match the key data (\"ssh-ed25519\")"},
      {"ssh-ed25519 " + base64Encode(asBytes("garbage")), "malformed public key"},
      {"ssh-ed25519 " +
           base64Encode(Bytes(key->publicKey().blob().begin(), key->publicKey().blob().end() - 1)),
       "malformed ssh-ed25519 key"},
  };
  for (const auto& c : cases) {
    auto r = parseAuthorizedKeyData(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().text(), c.error) << c.line;
  }
}

Bytes blobOf(std::initializer_list<std::variant<std::string_view, Bytes>> parts) {
  Writer w;
  for (const auto& p : parts) {
    if (std::holds_alternative<std::string_view>(p)) {
      w.string(std::get<std::string_view>(p));
    } else {
      w.string(std::get<Bytes>(p));
    }
  }
  return w.take();
}

Bytes rsaBlob(ByteView e, ByteView n) {
  Writer w;
  w.string("ssh-rsa").mpint(e).mpint(n);
  return w.take();
}

// A P-256 key from a fixed scalar, for hand-built blobs.
PrivateKey p256Key() {
  auto k = PrivateKeyParts::ecdsa(*curveBySsh("nistp256"), sha256(asBytes("fixed scalar")), "");
  EXPECT_TRUE(k) << k.error().text();
  return *k;
}

TEST(PublicKeyBlob, ValidationRefusesBadKeys) {
  auto ed = PrivateKey::generateEd25519("");
  ASSERT_TRUE(ed);
  Bytes point = KeyParts::a(ed->publicKey());
  Bytes ecPoint = KeyParts::a(p256Key().publicKey());
  Bytes offCurve = ecPoint;
  offCurve.back() ^= 1;
  Bytes compressed(ecPoint.begin(), ecPoint.begin() + 33);
  compressed[0] = 0x02;
  Bytes tooBig(65, 0xff);
  tooBig[0] = 0x04;
  Bytes n2048(256, 0xc5), n512(64, 0xc5), evenN(256, 0xc4);
  Bytes e65537 = {0x01, 0x00, 0x01}, eEven = {0x01, 0x00, 0x00}, eOne = {0x01}, eHuge(5, 0x01);
  Bytes trailing = ed->publicKey().blob();
  trailing.push_back(0);

  struct Case {
    const char* name;
    Bytes blob;
    std::string error;
  } cases[] = {
      {"empty", {}, "malformed public key"},
      {"unknown type", blobOf({"ssh-dss", point}), "unsupported key type \"ssh-dss\""},
      {"short ed25519", blobOf({"ssh-ed25519", Bytes(31, 1)}), "malformed ssh-ed25519 key"},
      // Points that made libgcrypt abort the process in a signature check.
      {"ed25519 small y",
       blobOf({"ssh-ed25519",
               unhex("3b4b520000000000000000000000000000000000000000000000000000000000")}),
       "ed25519 public key is not a usable point"},
      {"ed25519 zero", blobOf({"ssh-ed25519", Bytes(32, 0)}),
       "ed25519 public key is not a usable point"},
      {"ed25519 sign bit only",
       blobOf({"ssh-ed25519",
               unhex("0100000000000000000000000000000000000000000000000000000000000080")}),
       "ed25519 public key is not a usable point"},
      {"sk-ed25519 small y", blobOf({"sk-ssh-ed25519@openssh.com", Bytes(32, 0), "ssh:"}),
       "ed25519 public key is not a usable point"},
      {"trailing", trailing, "malformed ssh-ed25519 key: trailing bytes"},
      {"sk without application", blobOf({"sk-ssh-ed25519@openssh.com", point}),
       "malformed sk-ssh-ed25519@openssh.com key"},
      {"small rsa", rsaBlob(e65537, n512), "RSA key of 512 bits is too small"},
      {"even modulus", rsaBlob(e65537, evenN), "RSA modulus is even"},
      {"even exponent", rsaBlob(eEven, n2048), "RSA public exponent is not valid"},
      {"exponent one", rsaBlob(eOne, n2048), "RSA public exponent is not valid"},
      {"huge exponent", rsaBlob(eHuge, n2048), "RSA public exponent is not valid"},
      {"exponent over 8 bytes", rsaBlob(Bytes(9, 0x01), n2048), "malformed ssh-rsa key"},
      {"modulus over 16384 bits", rsaBlob(e65537, Bytes(2050, 0xc5)), "malformed ssh-rsa key"},
      {"curve mismatch", blobOf({"ecdsa-sha2-nistp256", "nistp384", ecPoint}),
       "ecdsa-sha2-nistp256 key names curve \"nistp384\""},
      {"off curve", blobOf({"ecdsa-sha2-nistp256", "nistp256", offCurve}),
       "EC public key is not on the curve"},
      {"compressed", blobOf({"ecdsa-sha2-nistp256", "nistp256", compressed}),
       "nistp256 public key is not an uncompressed point"},
      {"coordinate too big", blobOf({"ecdsa-sha2-nistp256", "nistp256", tooBig}),
       "EC public key coordinate out of range"},
      {"p256 point as p384", blobOf({"ecdsa-sha2-nistp384", "nistp384", ecPoint}),
       "nistp384 public key is not an uncompressed point"},
      {"sk-ecdsa without application",
       blobOf({"sk-ecdsa-sha2-nistp256@openssh.com", "nistp256", ecPoint}),
       "malformed sk-ecdsa-sha2-nistp256@openssh.com key"},
  };
  for (const auto& c : cases) {
    auto r = PublicKey::parseBlob(c.blob);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }

  // Good blobs of every type parse; every truncation of them fails.
  std::vector<Bytes> good = {
      ed->publicKey().blob(),
      rsaBlob(e65537, n2048),
      p256Key().publicKey().blob(),
      blobOf({"sk-ssh-ed25519@openssh.com", point, "ssh:"}),
      blobOf({"sk-ecdsa-sha2-nistp256@openssh.com", "nistp256", ecPoint, "ssh:"}),
  };
  for (const auto& b : good) {
    auto k = PublicKey::parseBlob(b);
    ASSERT_TRUE(k) << k.error().text();
    EXPECT_EQ(k->blob(), b);
    for (size_t n = 0; n < b.size(); ++n)
      EXPECT_FALSE(PublicKey::parseBlob(ByteView(b).first(n))) << n;
  }
}

TEST(PublicKey, AlgorithmFits) {
  auto rsa = PublicKey::parseBlob(rsaBlob(Bytes{1, 0, 1}, Bytes(256, 0xc5)));
  ASSERT_TRUE(rsa);
  EXPECT_TRUE(rsa->algorithmFits("rsa-sha2-256"));
  EXPECT_TRUE(rsa->algorithmFits("rsa-sha2-512"));
  EXPECT_FALSE(rsa->algorithmFits("ssh-rsa"));
  auto ed = PrivateKey::generateEd25519("");
  ASSERT_TRUE(ed);
  EXPECT_TRUE(ed->publicKey().algorithmFits("ssh-ed25519"));
  EXPECT_FALSE(ed->publicKey().algorithmFits("sk-ssh-ed25519@openssh.com"));
  EXPECT_FALSE(ed->publicKey().algorithmFits("ecdsa-sha2-nistp256"));
  EXPECT_FALSE(PublicKey().algorithmFits(""));
}

// What a security key signs for data.
Bytes skMessage(std::string_view app, uint8_t flags, uint32_t counter, ByteView data) {
  Writer w;
  w.raw(sha256(asBytes(app))).u8(flags).u32(counter).raw(sha256(data));
  return w.take();
}

Bytes skSignature(std::string_view alg, ByteView raw, uint8_t flags, uint32_t counter) {
  Writer w;
  w.string(alg).string(raw).u8(flags).u32(counter);
  return w.take();
}

TEST(SecurityKey, SignaturesNeedUserPresence) {
  auto ed = PrivateKey::generateEd25519("");
  ASSERT_TRUE(ed);
  PrivateKey ec = p256Key();
  struct KeyCase {
    std::string type, signAlg;
    const PrivateKey* priv;
    Bytes blob;
  } keys[] = {
      {"sk-ssh-ed25519@openssh.com", "ssh-ed25519", &*ed,
       blobOf({"sk-ssh-ed25519@openssh.com", KeyParts::a(ed->publicKey()), "ssh:node"})},
      {"sk-ecdsa-sha2-nistp256@openssh.com", "ecdsa-sha2-nistp256", &ec,
       blobOf({"sk-ecdsa-sha2-nistp256@openssh.com", "nistp256", KeyParts::a(ec.publicKey()),
               "ssh:node"})},
  };
  Bytes data = toBytes("session id and request");
  for (const auto& k : keys) {
    auto pub = PublicKey::parseBlob(k.blob);
    ASSERT_TRUE(pub) << pub.error().text();
    EXPECT_EQ(pub->type(), k.type);
    auto sign = [&](uint8_t flags, uint32_t counter, std::string_view app = "ssh:node") {
      auto s = k.priv->sign(k.signAlg, skMessage(app, flags, counter, data));
      EXPECT_TRUE(s);
      return rawSignature(*s);
    };
    // User present (alone or with verification), any counter.
    for (uint8_t flags : {0x01, 0x05}) {
      EXPECT_TRUE(pub->verify(k.type, data, skSignature(k.type, sign(flags, 7), flags, 7)).ok())
          << k.type;
    }
    EXPECT_EQ(pub->verify(k.type, data, skSignature(k.type, sign(0x00, 7), 0x00, 7)).text(),
              "security key signature without user presence");
    EXPECT_EQ(pub->verify(k.type, data, skSignature(k.type, sign(0x04, 7), 0x04, 7)).text(),
              "security key signature without user presence");
    // Flags, counter and application are all covered by the signature.
    EXPECT_EQ(pub->verify(k.type, data, skSignature(k.type, sign(0x01, 7), 0x01, 8)).text(),
              "signature does not verify");
    EXPECT_EQ(pub->verify(k.type, data, skSignature(k.type, sign(0x01, 7), 0x05, 7)).text(),
              "signature does not verify");
    EXPECT_EQ(
        pub->verify(k.type, data, skSignature(k.type, sign(0x01, 7, "ssh:other"), 0x01, 7)).text(),
        "signature does not verify");
    // The plain form without flags and counter is malformed.
    EXPECT_EQ(pub->verify(k.type, data, sshSignature(k.type, sign(0x01, 7))).text(),
              "malformed signature");
    // A plain signature by the same key is not accepted for the security key.
    auto plain = k.priv->sign(k.signAlg, data);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(pub->verify(k.type, data, *plain).ok());
    EXPECT_FALSE(pub->verify(k.signAlg, data, *plain).ok());
  }
}

TEST(Verify, RefusesMalformedAndMismatchedSignatures) {
  ORV_NEEDS_KEY_TOOLS();
  TempDir dir;
  ASSERT_TRUE(keygen(dir.file("rsa"), "rsa", 2048, "PEM"));
  auto rsa = PrivateKey::parse(asBytes(readText(dir.file("rsa"))));
  ASSERT_TRUE(rsa) << rsa.error().text();
  auto ed = PrivateKey::generateEd25519("");
  ASSERT_TRUE(ed);
  PrivateKey ec = p256Key();
  Bytes data = toBytes("data");
  Bytes rsa256 = *rsa->sign("rsa-sha2-256", data);
  Bytes edSig = *ed->sign("ssh-ed25519", data);
  Bytes ecSig = *ec.sign("ecdsa-sha2-nistp256", data);
  Bytes edTrailing = edSig;
  edTrailing.push_back(0);
  Bytes ecRaw = rawSignature(ecSig);
  Bytes ecInnerTrailing = ecRaw;
  ecInnerTrailing.push_back(0);
  Writer zeroR;
  zeroR.mpint({}).mpint(Bytes{1});
  Bytes rsaRaw = rawSignature(rsa256);
  Bytes rsaLong = rsaRaw;
  rsaLong.insert(rsaLong.begin(), 0x00);

  struct Case {
    const char* name;
    const PrivateKey* key;
    std::string alg;
    Bytes sig;
    std::string error;
  } cases[] = {
      {"sha1 rsa refused", &*rsa, "ssh-rsa", sshSignature("ssh-rsa", rsaRaw),
       "signature algorithm \"ssh-rsa\" does not fit a \"ssh-rsa\" key"},
      {"rsa name mismatch", &*rsa, "rsa-sha2-512", rsa256,
       "signature is \"rsa-sha2-256\", not \"rsa-sha2-512\""},
      {"rsa hash mismatch", &*rsa, "rsa-sha2-512", sshSignature("rsa-sha2-512", rsaRaw),
       "signature does not verify"},
      {"rsa too long", &*rsa, "rsa-sha2-256", sshSignature("rsa-sha2-256", rsaLong),
       "malformed RSA signature"},
      {"wrong key type", &*ed, "ecdsa-sha2-nistp256", ecSig,
       "signature algorithm \"ecdsa-sha2-nistp256\" does not fit a \"ssh-ed25519\" key"},
      {"trailing", &*ed, "ssh-ed25519", edTrailing, "malformed signature"},
      {"empty", &*ed, "ssh-ed25519", {}, "malformed signature"},
      {"short ed25519", &*ed, "ssh-ed25519", sshSignature("ssh-ed25519", Bytes(63, 1)),
       "malformed ed25519 signature"},
      {"ecdsa inner trailing", &ec, "ecdsa-sha2-nistp256",
       sshSignature("ecdsa-sha2-nistp256", ecInnerTrailing), "malformed ECDSA signature"},
      {"ecdsa zero r", &ec, "ecdsa-sha2-nistp256",
       sshSignature("ecdsa-sha2-nistp256", zeroR.bytes()), "malformed ECDSA signature"},
      {"other key", &ec, "ecdsa-sha2-nistp256",
       *p256Key().sign("ecdsa-sha2-nistp256", asBytes("other")), "signature does not verify"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.key->publicKey().verify(c.alg, data, c.sig).text(), c.error) << c.name;
  }
  // Every truncation of a good signature fails.
  for (const Bytes* s : {&rsa256, &edSig, &ecSig}) {
    for (size_t n = 0; n < s->size(); ++n) {
      EXPECT_FALSE(rsa->publicKey().verify("rsa-sha2-256", data, ByteView(*s).first(n)).ok());
      EXPECT_FALSE(ed->publicKey().verify("ssh-ed25519", data, ByteView(*s).first(n)).ok());
      EXPECT_FALSE(ec.publicKey().verify("ecdsa-sha2-nistp256", data, ByteView(*s).first(n)).ok());
    }
  }
}

}  // namespace
}  // namespace orv::ssh
