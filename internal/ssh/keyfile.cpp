// Private key files: the armour, and the openssh-key-v1 form.
#include "internal/ssh/keyfile.h"

#include "internal/base/crypto.h"
#include "internal/ssh/keys.h"
#include "internal/ssh/wire.h"

namespace orv::ssh {

namespace {

constexpr std::string_view kMagic("openssh-key-v1\0", 15);
// What may stand between the base64 characters of an armoured body.
constexpr std::string_view kArmourSpace = " \t\r\n";

struct Armoured {
  std::string label;
  SecretBytes body;
};

// The first "-----BEGIN <label>-----" ... "-----END <label>-----" block.
Result<Armoured> unarmour(std::string_view text) {
  constexpr std::string_view begin = "-----BEGIN ", dashes = "-----";
  size_t b = text.find(begin);
  if (b == std::string_view::npos) return fail("not a private key file");
  size_t labelStart = b + begin.size();
  size_t labelEnd = text.find(dashes, labelStart);
  size_t eol = text.find('\n', labelStart);
  if (labelEnd == std::string_view::npos || (eol != std::string_view::npos && eol < labelEnd)) {
    return fail("malformed key file armour");
  }
  Armoured a;
  a.label = std::string(text.substr(labelStart, labelEnd - labelStart));
  std::string end = "-----END " + a.label + "-----";
  size_t bodyStart = labelEnd + dashes.size();
  size_t e = text.find(end, bodyStart);
  if (e == std::string_view::npos) return fail("key file has no end line");
  std::string_view body = text.substr(bodyStart, e - bodyStart);
  if (body.find(':') != std::string_view::npos) {
    // PEM headers: only encryption puts them into key files.
    if (body.find("ENCRYPTED") != std::string_view::npos)
      return fail("encrypted private keys are not supported");
    return fail("key file has unexpected headers");
  }
  std::string b64;
  WipeOnExit wipe{b64};
  b64.reserve(body.size());
  for (char c : body) {
    if (!kArmourSpace.contains(c)) b64 += c;
  }
  auto bin = base64Decode(b64);
  if (!bin) return fail("key file is not valid base64");
  a.body = SecretBytes(std::move(*bin));
  return a;
}

}  // namespace

Result<PrivateKey> PrivateKey::parse(ByteView fileContents) {
  cryptoInit();
  auto a = unarmour(asText(fileContents));
  if (!a) return fail(a.error());
  if (a->label == "OPENSSH PRIVATE KEY") return parseOpenSSHKey(a->body.view());
  if (a->label == "RSA PRIVATE KEY") return parsePkcs1Rsa(a->body.view());
  if (a->label == "EC PRIVATE KEY") return parseSec1Ec(a->body.view(), nullptr);
  if (a->label == "PRIVATE KEY") return parsePkcs8(a->body.view());
  if (a->label == "ENCRYPTED PRIVATE KEY") return fail("encrypted private keys are not supported");
  return fail("unsupported key file (" + a->label + ")");
}

Result<PrivateKey> parseOpenSSHKey(ByteView bin) {
  Reader r(bin);
  ByteView magic, pubBlob, priv, kdfOptions;
  std::string cipher, kdf;
  uint32_t count = 0;
  if (!r.raw(kMagic.size(), magic) || asText(magic) != kMagic)
    return fail("not an openssh-key-v1 key");
  if (!r.text(cipher) || !r.text(kdf) || !r.string(kdfOptions) || !r.u32(count)) {
    return fail("malformed openssh-key-v1 key");
  }
  if (cipher != "none")
    return fail("encrypted private keys are not supported (cipher " + quote(cipher) + ")");
  if (kdf != "none" || !kdfOptions.empty()) return fail("unsupported key derivation " + quote(kdf));
  if (count != 1) return fail(strf("key file holds %u keys, want 1", count));
  if (!r.string(pubBlob) || !r.string(priv) || !r.finish())
    return fail("malformed openssh-key-v1 key");
  auto pub = PublicKey::parseBlob(pubBlob);
  if (!pub) return fail(pub.error());
  if (priv.size() % 8 != 0) return fail("malformed openssh-key-v1 private section");

  Reader p(priv);
  uint32_t check1 = 0, check2 = 0;
  std::string type, comment;
  if (!p.u32(check1) || !p.u32(check2) || !p.text(type))
    return fail("malformed openssh-key-v1 private section");
  if (check1 != check2) return fail("corrupt private key (check values differ)");
  if (type != pub->type()) return fail("private key type differs from its public key");

  Result<PrivateKey> key = fail("");
  bool ok = true;
  if (type == kEd25519) {
    ByteView point, both;
    ok = p.string(point) && p.string(both) && point.size() == 32 && both.size() == 64 &&
         std::equal(point.begin(), point.end(), both.begin() + 32);
    if (ok && !p.text(comment, false)) ok = false;
    if (ok) key = PrivateKeyParts::ed25519(both.first(32), comment);
  } else if (const EcCurve* c = curveByKeyType(type); c != nullptr && type != kSkEcdsa) {
    std::string curve;
    ByteView point, d;
    ok = p.text(curve) && curve == c->ssh && p.string(point) && p.mpint(d, c->fieldLen) &&
         p.text(comment, false);
    if (ok) key = PrivateKeyParts::ecdsa(*c, d, comment);
  } else if (type == kRsa) {
    ByteView n, e, d, iqmp, pp, q;
    ok = p.mpint(n) && p.mpint(e) && p.mpint(d) && p.mpint(iqmp) && p.mpint(pp) && p.mpint(q) &&
         p.text(comment, false);
    if (ok) key = PrivateKeyParts::rsa(n, e, d, pp, q, comment);
  } else {
    return fail("unsupported host key type " + quote(type));
  }
  if (!ok) return fail(strf("malformed %s private key", type.c_str()));
  if (!key) return key;
  // Padding 1, 2, 3, ... up to the block size.
  ByteView pad = p.rest();
  for (size_t i = 0; i < pad.size(); ++i) {
    if (pad[i] != uint8_t(i + 1)) return fail("malformed openssh-key-v1 padding");
  }
  if (key->publicKey() != *pub) return fail("private key does not belong to its public key");
  return key;
}

}  // namespace orv::ssh
