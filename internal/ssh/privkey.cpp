// The host key: private key construction, signing and the openssh-key-v1
// writer.
#include <gcrypt.h>

#include "internal/base/crypto.h"
#include "internal/ssh/keyparts.h"
#include "internal/ssh/keys.h"
#include "internal/ssh/wire.h"

namespace orv::ssh {

struct PrivateKey::Impl {
  KeyKind kind = KeyKind::None;
  PublicKey pub;
  std::string comment;
  SecretBytes d;           // ed25519 seed, EC scalar or RSA private exponent
  SecretBytes p, q, iqmp;  // RSA, iqmp = q^-1 mod p as OpenSSH keeps it
  Sexp sexp;               // the same key for libgcrypt, built once
};

PrivateKey::PrivateKey() = default;
PrivateKey::~PrivateKey() = default;
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::PrivateKey(const PrivateKey&) = default;
PrivateKey& PrivateKey::operator=(const PrivateKey&) = default;

namespace {

const PublicKey& emptyPublicKey() {
  static const PublicKey k;
  return k;
}

// Takes ownership of what gcry_sexp_build made; the error first so that the
// handle is read only after the build ran.
Result<Sexp> built(gcry_error_t e, gcry_sexp_t* s) {
  if (e) return fail(gcryText("private key", e));
  return Sexp(*s);
}

Result<Bytes> signEd25519(gcry_sexp_t key, ByteView data) {
  gcry_sexp_t d = nullptr, sig = nullptr;
  if (gcry_error_t e =
          gcry_sexp_build(&d, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                          int(data.size()), data.data())) {
    return fail(gcryText("sign", e));
  }
  Sexp sd(d);
  if (gcry_error_t e = gcry_pk_sign(&sig, sd.get(), key)) return fail(gcryText("sign", e));
  Sexp ss(sig);
  SecretBytes r = sexpValue(ss.get(), "r"), s = sexpValue(ss.get(), "s");
  Bytes out = padLeft(r.view(), 32);
  Bytes s32 = padLeft(s.view(), 32);
  if (out.empty() || s32.empty()) return fail("sign: unexpected ed25519 signature");
  out.insert(out.end(), s32.begin(), s32.end());
  return out;
}

Result<Bytes> signEcdsa(gcry_sexp_t key, const EcCurve& c, ByteView data) {
  Bytes digest(gcry_md_get_algo_dlen(c.md));
  gcry_md_hash_buffer(c.md, digest.data(), data.data(), data.size());
  gcry_sexp_t d = nullptr, sig = nullptr;
  // Deterministic nonces: a weak random source then cannot leak the key.
  if (gcry_error_t e = gcry_sexp_build(&d, nullptr, "(data (flags rfc6979) (hash %s %b))", c.mdName,
                                       int(digest.size()), digest.data())) {
    return fail(gcryText("sign", e));
  }
  Sexp sd(d);
  if (gcry_error_t e = gcry_pk_sign(&sig, sd.get(), key)) return fail(gcryText("sign", e));
  Sexp ss(sig);
  Mpi r, s;
  {
    Sexp tr(gcry_sexp_find_token(ss.get(), "r", 0)), ts(gcry_sexp_find_token(ss.get(), "s", 0));
    if (!tr || !ts) return fail("sign: unexpected ECDSA signature");
    r.reset(gcry_sexp_nth_mpi(tr.get(), 1, GCRYMPI_FMT_USG));
    s.reset(gcry_sexp_nth_mpi(ts.get(), 1, GCRYMPI_FMT_USG));
  }
  if (!r || !s) return fail("sign: unexpected ECDSA signature");
  Writer w;
  w.mpint(mpiToBytes(r.get()).view()).mpint(mpiToBytes(s.get()).view());
  return w.take();
}

Result<Bytes> signRsa(gcry_sexp_t key, const PublicKey& pub, std::string_view alg, ByteView data) {
  bool sha512 = alg == "rsa-sha2-512";
  int md = sha512 ? GCRY_MD_SHA512 : GCRY_MD_SHA256;
  Bytes digest(gcry_md_get_algo_dlen(md));
  gcry_md_hash_buffer(md, digest.data(), data.data(), data.size());
  gcry_sexp_t d = nullptr, sig = nullptr;
  if (gcry_error_t e =
          gcry_sexp_build(&d, nullptr, "(data (flags pkcs1) (hash %s %b))",
                          sha512 ? "sha512" : "sha256", int(digest.size()), digest.data())) {
    return fail(gcryText("sign", e));
  }
  Sexp sd(d);
  if (gcry_error_t e = gcry_pk_sign(&sig, sd.get(), key)) return fail(gcryText("sign", e));
  Sexp ss(sig);
  Sexp ts(gcry_sexp_find_token(ss.get(), "s", 0));
  if (!ts) return fail("sign: unexpected RSA signature");
  Mpi s(gcry_sexp_nth_mpi(ts.get(), 1, GCRYMPI_FMT_USG));
  // Peers expect exactly the modulus length.
  Bytes out = padLeft(mpiToBytes(s.get()).view(), KeyParts::b(pub).size());
  if (out.empty()) return fail("sign: unexpected RSA signature");
  return out;
}

}  // namespace

Result<PrivateKey> PrivateKeyParts::ed25519(ByteView seed, std::string comment) {
  if (seed.size() != 32) return fail("ed25519 private key is not 32 bytes");
  auto point = ecPublicFromPrivate("Ed25519", seed, true);
  if (!point) return fail(point.error());
  auto pub = ed25519PublicKey(*point);
  if (!pub) return fail(pub.error());
  auto impl = std::make_shared<PrivateKey::Impl>();
  impl->kind = KeyKind::Ed25519;
  impl->pub = std::move(*pub);
  impl->comment = std::move(comment);
  impl->d = SecretBytes(seed);
  gcry_sexp_t s = nullptr;
  auto sx = built(gcry_sexp_build(&s, nullptr,
                                  "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))",
                                  int(point->size()), point->data(), int(seed.size()), seed.data()),
                  &s);
  if (!sx) return fail(sx.error());
  impl->sexp = std::move(*sx);
  PrivateKey k;
  k.impl_ = std::move(impl);
  return k;
}

Result<PrivateKey> PrivateKeyParts::ecdsa(const EcCurve& c, ByteView d, std::string comment) {
  cryptoInit();
  {
    // The scalar must lie in [1, n-1].
    gcry_ctx_t raw = nullptr;
    if (gcry_error_t e = gcry_mpi_ec_new(&raw, nullptr, c.gcry)) return fail(gcryText("curve", e));
    GcryCtx ctx(raw);
    Mpi n(gcry_mpi_ec_get_mpi("n", ctx.get(), 1));
    Mpi dm = mpiFromBytes(d);
    if (!n || !dm || gcry_mpi_cmp_ui(dm.get(), 0) == 0 || gcry_mpi_cmp(dm.get(), n.get()) >= 0) {
      return fail("EC private key out of range");
    }
  }
  auto point = ecPublicFromPrivate(c.gcry, d, false);
  if (!point) return fail(point.error());
  auto pub = ecdsaPublicKey(c, *point);
  if (!pub) return fail(pub.error());
  auto impl = std::make_shared<PrivateKey::Impl>();
  impl->kind = KeyKind::Ecdsa;
  impl->pub = std::move(*pub);
  impl->comment = std::move(comment);
  impl->d = SecretBytes(d);
  gcry_sexp_t s = nullptr;
  auto sx =
      built(gcry_sexp_build(&s, nullptr, "(private-key (ecc (curve %s) (q %b) (d %b)))", c.gcry,
                            int(point->size()), point->data(), int(d.size()), d.data()),
            &s);
  if (!sx) return fail(sx.error());
  impl->sexp = std::move(*sx);
  PrivateKey k;
  k.impl_ = std::move(impl);
  return k;
}

Result<PrivateKey> PrivateKeyParts::rsa(ByteView n, ByteView e, ByteView d, ByteView p, ByteView q,
                                        std::string comment) {
  cryptoInit();
  auto pub = rsaPublicKey(e, n);
  if (!pub) return fail(pub.error());
  Mpi mn = mpiFromBytes(n), me = mpiFromBytes(e), md = mpiFromBytes(d), mp = mpiFromBytes(p),
      mq = mpiFromBytes(q);
  if (!mn || !me || !md || !mp || !mq) return fail("malformed RSA private key");
  Mpi iqmp(gcry_mpi_new(0));
  if (!gcry_mpi_invm(iqmp.get(), mq.get(), mp.get()))
    return fail("RSA private key: primes are not valid");
  // libgcrypt wants p < q and u = p^-1 mod q.
  gcry_mpi_t lo = mp.get(), hi = mq.get();
  if (gcry_mpi_cmp(lo, hi) > 0) std::swap(lo, hi);
  Mpi u(gcry_mpi_new(0));
  if (!gcry_mpi_invm(u.get(), lo, hi)) return fail("RSA private key: primes are not valid");
  gcry_sexp_t s = nullptr;
  auto sx = built(
      gcry_sexp_build(&s, nullptr, "(private-key (rsa (n %m) (e %m) (d %m) (p %m) (q %m) (u %m)))",
                      mn.get(), me.get(), md.get(), lo, hi, u.get()),
      &s);
  if (!sx) return fail(sx.error());
  if (gcry_error_t err = gcry_pk_testkey(sx->get())) return fail(gcryText("RSA private key", err));
  auto impl = std::make_shared<PrivateKey::Impl>();
  impl->kind = KeyKind::Rsa;
  impl->pub = std::move(*pub);
  impl->comment = std::move(comment);
  impl->d = SecretBytes(d);
  impl->p = SecretBytes(p);
  impl->q = SecretBytes(q);
  impl->iqmp = mpiToBytes(iqmp.get());
  impl->sexp = std::move(*sx);
  // libgcrypt's key test looks at n = p*q only; with a damaged d every
  // handshake would fail, so the key proves itself once, at load.
  auto probe = signRsa(impl->sexp.get(), impl->pub, "rsa-sha2-256", asBytes("key check"));
  Writer w;
  if (probe) w.string("rsa-sha2-256").string(*probe);
  if (!probe || impl->pub.verify("rsa-sha2-256", asBytes("key check"), w.bytes())) {
    return fail("RSA private key does not match its public key");
  }
  PrivateKey k;
  k.impl_ = std::move(impl);
  return k;
}

Result<PrivateKey> PrivateKey::generateEd25519(std::string comment) {
  uint8_t seed[32];
  randomBytes(seed);
  auto k = PrivateKeyParts::ed25519(seed, std::move(comment));
  secureWipe(seed, sizeof seed);
  return k;
}

const PublicKey& PrivateKey::publicKey() const { return impl_ ? impl_->pub : emptyPublicKey(); }

const std::string& PrivateKey::comment() const {
  static const std::string none;
  return impl_ ? impl_->comment : none;
}

std::vector<std::string> PrivateKey::hostKeyAlgorithms() const {
  if (!impl_) return {};
  switch (impl_->kind) {
    case KeyKind::Rsa:
      return {"rsa-sha2-512", "rsa-sha2-256"};
    case KeyKind::Ed25519:
    case KeyKind::Ecdsa:
      return {impl_->pub.type()};
    default:
      return {};
  }
}

Result<Bytes> PrivateKey::sign(std::string_view alg, ByteView data) const {
  cryptoInit();
  if (!impl_) return fail("no private key");
  bool fits = false;
  for (const auto& a : hostKeyAlgorithms()) fits = fits || a == alg;
  if (!fits) {
    return fail(
        strf("a %s key does not sign %s", quote(impl_->pub.type()).c_str(), quote(alg).c_str()));
  }
  Result<Bytes> sig = fail("no private key");
  switch (impl_->kind) {
    case KeyKind::Ed25519:
      sig = signEd25519(impl_->sexp.get(), data);
      break;
    case KeyKind::Ecdsa:
      sig = signEcdsa(impl_->sexp.get(), *curveByKeyType(impl_->pub.type()), data);
      break;
    case KeyKind::Rsa:
      sig = signRsa(impl_->sexp.get(), impl_->pub, alg, data);
      break;
    default:
      break;
  }
  if (!sig) return sig;
  Writer w(sig->size() + alg.size() + 8);
  w.string(alg).string(*sig);
  return w.take();
}

std::string PrivateKey::toOpenSSH() const {
  if (!impl_) return {};
  const Impl& k = *impl_;
  const PublicKey& pub = k.pub;

  // The private section, in one buffer big enough that it never moves (a
  // moved buffer would leave a copy of the key behind).
  Writer priv(k.d.size() + k.p.size() + k.q.size() + k.iqmp.size() + 2 * pub.blob().size() +
              k.comment.size() + 128);
  uint32_t check = uint32_t(randomU64());
  priv.u32(check).u32(check).string(pub.type());
  switch (k.kind) {
    case KeyKind::Ed25519: {
      const Bytes& point = KeyParts::a(pub);
      Bytes both;
      both.reserve(k.d.size() + point.size());  // no reallocation, no stray copy
      both.insert(both.end(), k.d.view().begin(), k.d.view().end());
      both.insert(both.end(), point.begin(), point.end());
      priv.string(point).string(both);
      secureWipe(both.data(), both.size());
      break;
    }
    case KeyKind::Ecdsa:
      priv.string(KeyParts::curve(pub)).string(KeyParts::a(pub)).mpint(k.d.view());
      break;
    case KeyKind::Rsa:
      priv.mpint(KeyParts::b(pub)).mpint(KeyParts::a(pub)).mpint(k.d.view()).mpint(k.iqmp.view());
      priv.mpint(k.p.view()).mpint(k.q.view());
      break;
    default:
      return {};
  }
  priv.string(k.comment);
  for (uint8_t pad = 1; priv.size() % 8 != 0; ++pad) priv.u8(pad);
  SecretBytes privBytes(priv.take());

  Writer file(privBytes.size() + pub.blob().size() + 64);
  file.raw(std::string_view("openssh-key-v1\0", 15)).string("none").string("none").string("");
  file.u32(1).string(pub.blob()).string(privBytes.view());
  SecretBytes fileBytes(file.take());

  std::string b64 = base64Encode(fileBytes.view());
  WipeOnExit wipeB64{b64};
  std::string out;
  out.reserve(b64.size() + b64.size() / 70 + 80);
  out += "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) {
    out.append(b64, i, 70);
    out += '\n';
  }
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  return out;
}

}  // namespace orv::ssh
