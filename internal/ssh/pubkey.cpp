// Public key blobs: parsing with validation, fingerprints, authorized-keys
// key data.
#include <gcrypt.h>

#include <array>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/ssh/keyparts.h"
#include "internal/ssh/keys.h"
#include "internal/ssh/wire.h"

namespace orv::ssh {

namespace {

constexpr std::array<EcCurve, 3> kCurves = {{
    {"nistp256", "NIST P-256", "ecdsa-sha2-nistp256", GCRY_MD_SHA256, "sha256", 32},
    {"nistp384", "NIST P-384", "ecdsa-sha2-nistp384", GCRY_MD_SHA384, "sha384", 48},
    {"nistp521", "NIST P-521", "ecdsa-sha2-nistp521", GCRY_MD_SHA512, "sha512", 66},
}};

// Bounds that OpenSSH applies as well: smaller moduli are breakable, larger
// ones only cost time.
constexpr size_t kRsaMinBits = 1024;
constexpr size_t kRsaMaxBits = 16384;

size_t bitLength(ByteView magnitude) {
  if (magnitude.empty()) return 0;
  size_t bits = (magnitude.size() - 1) * 8;
  for (uint8_t top = magnitude[0]; top != 0; top >>= 1) ++bits;
  return bits;
}

// An uncompressed SEC1 point of the curve, with both coordinates below the
// field prime and on the curve.
Error checkEcPoint(const EcCurve& c, ByteView q) {
  if (q.size() != 1 + 2 * c.fieldLen || q[0] != 0x04) {
    return Error::make(
        strf("%s public key is not an uncompressed point", std::string(c.ssh).c_str()));
  }
  gcry_ctx_t raw = nullptr;
  if (gcry_error_t e = gcry_mpi_ec_new(&raw, nullptr, c.gcry))
    return Error::make(gcryText("curve", e));
  GcryCtx ctx(raw);
  Mpi x = mpiFromBytes(q.subspan(1, c.fieldLen));
  Mpi y = mpiFromBytes(q.subspan(1 + c.fieldLen, c.fieldLen));
  Mpi p(gcry_mpi_ec_get_mpi("p", ctx.get(), 1));
  if (!x || !y || !p) return Error::make("curve parameters unavailable");
  if (gcry_mpi_cmp(x.get(), p.get()) >= 0 || gcry_mpi_cmp(y.get(), p.get()) >= 0) {
    return Error::make("EC public key coordinate out of range");
  }
  EcPoint pt(gcry_mpi_point_new(0));
  Mpi one(gcry_mpi_set_ui(nullptr, 1));
  gcry_mpi_point_set(pt.get(), x.get(), y.get(), one.get());
  if (!gcry_mpi_ec_curve_point(pt.get(), ctx.get()))
    return Error::make("EC public key is not on the curve");
  return {};
}

// libgcrypt (1.10) aborts the process while decoding an Ed25519 point whose
// y coordinate is below 2^192. Such points come from no key generator (the
// chance is 2^-63), so they are refused before libgcrypt sees them.
Error checkEd25519Point(ByteView pt) {
  bool high = (pt[31] & 0x7f) != 0;
  for (size_t i = 24; i < 31; ++i) high = high || pt[i] != 0;
  if (!high) return Error::make("ed25519 public key is not a usable point");
  return {};
}

// An ssh-rsa blob's e and n after its type name, of any size: the bounds
// are the callers'.
bool readRsaNumbers(Reader& r, ByteView& e, ByteView& n) {
  return r.mpint(e, SIZE_MAX) && r.mpint(n, SIZE_MAX);
}

Error checkRsa(ByteView e, ByteView n) {
  size_t bits = bitLength(n);
  if (bits < kRsaMinBits)
    return Error::make("RSA key of " + std::to_string(bits) + " bits is too small");
  if (bits > kRsaMaxBits)
    return Error::make("RSA key of " + std::to_string(bits) + " bits is too large");
  if ((n.back() & 1) == 0) return Error::make("RSA modulus is even");
  // e: odd, at least 3, and of a size any real key uses.
  if (e.empty() || e.size() > 4 || (e.back() & 1) == 0 || (e.size() == 1 && e[0] < 3)) {
    return Error::make("RSA public exponent is not valid");
  }
  return {};
}

}  // namespace

const EcCurve* curveBySsh(std::string_view name) {
  for (const auto& c : kCurves) {
    if (c.ssh == name) return &c;
  }
  return nullptr;
}

const EcCurve* curveByKeyType(std::string_view keyType) {
  for (const auto& c : kCurves) {
    if (c.keyType == keyType) return &c;
  }
  if (keyType == kSkEcdsa) return &kCurves[0];
  return nullptr;
}

const std::vector<std::string>& acceptedSignatureAlgorithms() {
  static const std::vector<std::string> algs = {
      "ssh-ed25519",
      "sk-ssh-ed25519@openssh.com",
      "sk-ecdsa-sha2-nistp256@openssh.com",
      "ecdsa-sha2-nistp256",
      "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp521",
      "rsa-sha2-256",
      "rsa-sha2-512",
  };
  return algs;
}

KeyKind KeyParts::kind(const PublicKey& k) {
  const std::string& t = k.type_;
  if (t == kEd25519) return KeyKind::Ed25519;
  if (t == kRsa) return KeyKind::Rsa;
  if (t == kSkEd25519) return KeyKind::SkEd25519;
  if (t == kSkEcdsa) return KeyKind::SkEcdsa;
  if (curveByKeyType(t) != nullptr) return KeyKind::Ecdsa;
  return KeyKind::None;
}

Result<PublicKey> PublicKey::parseBlob(ByteView blob) {
  cryptoInit();
  Reader r(blob);
  std::string type;
  if (!r.text(type)) return fail("malformed public key");
  PublicKey k;
  k.type_ = type;
  bool ok = false;
  if (type == kEd25519 || type == kSkEd25519) {
    ByteView pt;
    ok = r.string(pt) && pt.size() == 32;
    if (!ok) return fail(strf("malformed %s key", type.c_str()));
    if (Error err = checkEd25519Point(pt)) return fail(err);
    k.a_.assign(pt.begin(), pt.end());
    if (type == kSkEd25519 && !r.text(k.application_))
      return fail(strf("malformed %s key", type.c_str()));
  } else if (type == kRsa) {
    ByteView e, n;
    if (!readRsaNumbers(r, e, n) || e.size() > 8 || n.size() > kRsaMaxBits / 8 + 1)
      return fail("malformed ssh-rsa key");
    if (Error err = checkRsa(e, n)) return fail(err);
    k.a_.assign(e.begin(), e.end());
    k.b_.assign(n.begin(), n.end());
  } else if (const EcCurve* c = curveByKeyType(type)) {
    ByteView q;
    if (!r.text(k.curve_) || !r.string(q)) return fail(strf("malformed %s key", type.c_str()));
    if (k.curve_ != c->ssh) {
      return fail(strf("%s key names curve %s", type.c_str(), quote(k.curve_).c_str()));
    }
    if (Error err = checkEcPoint(*c, q)) return fail(err);
    k.a_.assign(q.begin(), q.end());
    if (type == kSkEcdsa && !r.text(k.application_))
      return fail(strf("malformed %s key", type.c_str()));
  } else {
    return fail("unsupported key type " + quote(type));
  }
  if (!r.finish()) return fail(strf("malformed %s key: trailing bytes", type.c_str()));
  k.blob_.assign(blob.begin(), blob.end());
  return k;
}

std::string PublicKey::fingerprint() const { return keyFingerprint(blob_); }

std::string PublicKey::authorizedKey() const { return type_ + " " + base64Encode(blob_); }

bool PublicKey::algorithmFits(std::string_view alg) const {
  if (type_.empty()) return false;
  if (type_ == kRsa) return alg == "rsa-sha2-256" || alg == "rsa-sha2-512";
  return alg == type_;
}

Result<PublicKey> ed25519PublicKey(ByteView point) {
  Writer w;
  w.string(kEd25519).string(point);
  return PublicKey::parseBlob(w.bytes());
}

Result<PublicKey> ecdsaPublicKey(const EcCurve& c, ByteView point) {
  Writer w;
  w.string(c.keyType).string(c.ssh).string(point);
  return PublicKey::parseBlob(w.bytes());
}

Result<PublicKey> rsaPublicKey(ByteView e, ByteView n) {
  Writer w;
  w.string(kRsa).mpint(e).mpint(n);
  return PublicKey::parseBlob(w.bytes());
}

Result<Sexp> publicKeySexp(const PublicKey& k) {
  cryptoInit();
  gcry_sexp_t s = nullptr;
  gcry_error_t e = GPG_ERR_NO_ERROR;
  const Bytes& a = KeyParts::a(k);
  switch (KeyParts::kind(k)) {
    case KeyKind::Ed25519:
    case KeyKind::SkEd25519:
      e = gcry_sexp_build(&s, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                          int(a.size()), a.data());
      break;
    case KeyKind::Ecdsa:
    case KeyKind::SkEcdsa:
      e = gcry_sexp_build(&s, nullptr, "(public-key (ecc (curve %s) (q %b)))",
                          curveByKeyType(k.type())->gcry, int(a.size()), a.data());
      break;
    case KeyKind::Rsa: {
      const Bytes& n = KeyParts::b(k);
      e = gcry_sexp_build(&s, nullptr, "(public-key (rsa (n %b) (e %b)))", int(n.size()), n.data(),
                          int(a.size()), a.data());
      break;
    }
    case KeyKind::None:
      return fail("no public key");
  }
  if (e) return fail(gcryText("public key", e));
  return Sexp(s);
}

Result<Bytes> ecPublicFromPrivate(const char* gcryCurve, ByteView d, bool eddsa) {
  cryptoInit();
  gcry_sexp_t s = nullptr;
  gcry_error_t e =
      eddsa ? gcry_sexp_build(&s, nullptr, "(private-key (ecc (curve %s) (flags eddsa) (d %b)))",
                              gcryCurve, int(d.size()), d.data())
            : gcry_sexp_build(&s, nullptr, "(private-key (ecc (curve %s) (d %b)))", gcryCurve,
                              int(d.size()), d.data());
  if (e) return fail(gcryText("private key", e));
  Sexp key(s);
  gcry_ctx_t raw = nullptr;
  if ((e = gcry_mpi_ec_new(&raw, key.get(), nullptr))) return fail(gcryText("private key", e));
  GcryCtx ctx(raw);
  Mpi q(gcry_mpi_ec_get_mpi(eddsa ? "q@eddsa" : "q", ctx.get(), 1));
  if (!q) return fail("cannot derive the public key");
  SecretBytes out = mpiToBytes(q.get());
  return Bytes(out.view().begin(), out.view().end());
}

Result<KeyDataFields> splitKeyData(std::string_view text) {
  // The next run of non-blanks, after the blanks in front of it.
  auto word = [&] {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    size_t end = i;
    while (end < text.size() && !isBlank(text[end])) ++end;
    std::string_view w = text.substr(i, end - i);
    text.remove_prefix(end);
    return w;
  };
  std::string_view type = word();
  if (type.empty()) return fail("missing key type");
  std::string_view data = word();
  if (data.empty()) return fail("missing key data");
  auto blob = base64Decode(data);
  if (!blob) return fail("key data is not valid base64");
  return KeyDataFields{type, std::move(*blob), text};
}

std::optional<std::string> blobKeyType(ByteView blob) {
  Reader r(blob);
  std::string type;
  if (!r.text(type)) return std::nullopt;
  return type;
}

Result<RsaBlobSizes> rsaBlobSizes(ByteView blob) {
  Reader r(blob);
  std::string type;
  ByteView e, n;
  if (!r.text(type) || type != kRsa || !readRsaNumbers(r, e, n) || !r.finish())
    return fail("malformed ssh-rsa key");
  return RsaBlobSizes{e.size(), bitLength(n)};
}

Result<AuthorizedKeyData> parseAuthorizedKeyData(std::string_view text) {
  auto fields = splitKeyData(text);
  if (!fields) return fail(fields.error());
  auto key = PublicKey::parseBlob(fields->blob);
  if (!key) return fail(key.error());
  if (key->type() != fields->type) {
    return fail(strf("key type %s does not match the key data (%s)", quote(fields->type).c_str(),
                     quote(key->type()).c_str()));
  }
  return AuthorizedKeyData{std::move(*key), std::string(trimAny(fields->rest, " \t\r\n"))};
}

}  // namespace orv::ssh
