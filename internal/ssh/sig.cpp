// Signature checks for user keys.
#include <gcrypt.h>

#include "internal/base/crypto.h"
#include "internal/ssh/keyparts.h"
#include "internal/ssh/keys.h"
#include "internal/ssh/wire.h"

namespace orv::ssh {

namespace {

constexpr uint8_t kUserPresent = 0x01;

Error verifySexp(const PublicKey& key, gcry_sexp_t sig, gcry_sexp_t data) {
  auto pub = publicKeySexp(key);
  if (!pub) return pub.error();
  gcry_error_t e = gcry_pk_verify(sig, data, pub->get());
  if (e == 0) return {};
  if (gcry_err_code(e) == GPG_ERR_BAD_SIGNATURE) return Error::make("signature does not verify");
  return Error::make(gcryText("signature check", e));
}

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr uint8_t kEd25519Order[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// S (little-endian) below L: the only encoding RFC 8032 section 5.1.7
// accepts. libgcrypt takes S + L as well, which makes signatures malleable.
bool canonicalS(ByteView s) {
  for (size_t i = 32; i-- > 0;) {
    if (s[i] != kEd25519Order[i]) return s[i] < kEd25519Order[i];
  }
  return false;  // S == L
}

Error verifyEd25519(const PublicKey& key, ByteView sig, ByteView msg) {
  if (sig.size() != 64) return Error::make("malformed ed25519 signature");
  if (!canonicalS(sig.subspan(32))) return Error::make("non-canonical ed25519 signature");
  gcry_sexp_t s = nullptr, d = nullptr;
  gcry_error_t e = gcry_sexp_build(&s, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, sig.data(),
                                   32, sig.data() + 32);
  if (e) return Error::make(gcryText("signature", e));
  Sexp sexpSig(s);
  e = gcry_sexp_build(&d, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      int(msg.size()), msg.data());
  if (e) return Error::make(gcryText("signature data", e));
  Sexp sexpData(d);
  return verifySexp(key, sexpSig.get(), sexpData.get());
}

Error verifyEcdsa(const PublicKey& key, const EcCurve& c, ByteView sig, ByteView msg) {
  Reader r(sig);
  ByteView rv, sv;
  if (!r.mpint(rv, c.fieldLen + 1) || !r.mpint(sv, c.fieldLen + 1) || !r.finish() || rv.empty() ||
      sv.empty()) {
    return Error::make("malformed ECDSA signature");
  }
  Bytes digest(gcry_md_get_algo_dlen(c.md));
  gcry_md_hash_buffer(c.md, digest.data(), msg.data(), msg.size());
  gcry_sexp_t s = nullptr, d = nullptr;
  gcry_error_t e = gcry_sexp_build(&s, nullptr, "(sig-val (ecdsa (r %b) (s %b)))", int(rv.size()),
                                   rv.data(), int(sv.size()), sv.data());
  if (e) return Error::make(gcryText("signature", e));
  Sexp sexpSig(s);
  e = gcry_sexp_build(&d, nullptr, "(data (flags raw) (value %b))", int(digest.size()),
                      digest.data());
  if (e) return Error::make(gcryText("signature data", e));
  Sexp sexpData(d);
  return verifySexp(key, sexpSig.get(), sexpData.get());
}

Error verifyRsa(const PublicKey& key, std::string_view alg, ByteView sig, ByteView msg) {
  int md = alg == "rsa-sha2-512" ? GCRY_MD_SHA512 : GCRY_MD_SHA256;
  const char* mdName = md == GCRY_MD_SHA512 ? "sha512" : "sha256";
  // The signature is as long as the modulus; shorter ones (leading zeros
  // dropped by some signers) are accepted as numbers, longer ones refused.
  if (sig.empty() || sig.size() > KeyParts::b(key).size())
    return Error::make("malformed RSA signature");
  Bytes digest(gcry_md_get_algo_dlen(md));
  gcry_md_hash_buffer(md, digest.data(), msg.data(), msg.size());
  gcry_sexp_t s = nullptr, d = nullptr;
  gcry_error_t e =
      gcry_sexp_build(&s, nullptr, "(sig-val (rsa (s %b)))", int(sig.size()), sig.data());
  if (e) return Error::make(gcryText("signature", e));
  Sexp sexpSig(s);
  e = gcry_sexp_build(&d, nullptr, "(data (flags pkcs1) (hash %s %b))", mdName, int(digest.size()),
                      digest.data());
  if (e) return Error::make(gcryText("signature data", e));
  Sexp sexpData(d);
  return verifySexp(key, sexpSig.get(), sexpData.get());
}

}  // namespace

Error PublicKey::verify(std::string_view alg, ByteView data, ByteView signature) const {
  cryptoInit();
  if (!algorithmFits(alg)) {
    return Error::make(strf("signature algorithm %s does not fit a %s key", quote(alg).c_str(),
                            quote(type_).c_str()));
  }
  KeyKind kind = KeyParts::kind(*this);
  bool sk = kind == KeyKind::SkEd25519 || kind == KeyKind::SkEcdsa;
  Reader r(signature);
  std::string sigAlg;
  ByteView sig;
  uint8_t flags = 0;
  uint32_t counter = 0;
  if (!r.text(sigAlg) || !r.string(sig) || (sk && (!r.u8(flags) || !r.u32(counter))) ||
      !r.finish()) {
    return Error::make("malformed signature");
  }
  if (sigAlg != alg) {
    return Error::make(strf("signature is %s, not %s", quote(sigAlg).c_str(), quote(alg).c_str()));
  }

  // What a security key signs: SHA-256(application) || flags || counter ||
  // SHA-256(data).
  Bytes skMsg;
  ByteView msg = data;
  if (sk) {
    if ((flags & kUserPresent) == 0)
      return Error::make("security key signature without user presence");
    Writer w(69);
    w.raw(sha256(asBytes(application_))).u8(flags).u32(counter).raw(sha256(data));
    skMsg = w.take();
    msg = skMsg;
  }

  switch (kind) {
    case KeyKind::Ed25519:
    case KeyKind::SkEd25519:
      return verifyEd25519(*this, sig, msg);
    case KeyKind::Ecdsa:
    case KeyKind::SkEcdsa:
      return verifyEcdsa(*this, *curveByKeyType(type_), sig, msg);
    case KeyKind::Rsa:
      return verifyRsa(*this, alg, sig, msg);
    case KeyKind::None:
      break;
  }
  return Error::make("no public key");
}

}  // namespace orv::ssh
