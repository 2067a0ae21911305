// curve25519-sha256 (and its older @libssh.org name): X25519 from libgcrypt.
#include <gcrypt.h>

#include "internal/base/crypto.h"
#include "internal/ssh/kex.h"

namespace orv::ssh {

Result<SecretBytes> x25519Agree(ByteView peer, std::span<uint8_t, 32> ourPublic) {
  if (peer.size() != 32) return fail(strf("client X25519 key has %u bytes", unsigned(peer.size())));
  SecretBytes priv{Bytes(32)};
  randomBytes(priv.bytes());
  if (gcry_error_t e =
          gcry_ecc_mul_point(GCRY_ECC_CURVE25519, ourPublic.data(), priv.bytes().data(), nullptr))
    return fail(strf("curve25519: %s", gcry_strerror(e)));
  SecretBytes shared{Bytes(32)};
  if (gcry_error_t e = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, shared.bytes().data(),
                                          priv.bytes().data(), peer.data()))
    return fail(strf("curve25519: %s", gcry_strerror(e)));
  // A low-order client point gives all zeros: no shared secret at all.
  uint8_t any = 0;
  for (uint8_t b : shared.bytes()) any |= b;
  if (any == 0) return fail("curve25519 shared secret is zero");
  return shared;
}

namespace {

class Curve25519 final : public KexMethod {
 public:
  int hashAlgo() const override { return GCRY_MD_SHA256; }

  Result<KexReply> respond(Reader& r) override {
    ByteView qc;
    if (!r.string(qc)) return fail("malformed key exchange init");
    if (qc.size() != 32)
      return fail(strf("client curve25519 key has %u bytes", unsigned(qc.size())));
    uint8_t qs[32];
    auto shared = x25519Agree(qc, qs);
    if (!shared) return fail(shared.error());

    KexReply out;
    out.clientValue = Writer().string(qc).take();
    out.serverValue = Writer().string(ByteView(qs, 32)).take();
    // The 32 output bytes read as a big-endian number.
    out.secret = mpintSecret(shared->bytes());
    return out;
  }
};

}  // namespace

std::unique_ptr<KexMethod> makeCurve25519() { return std::make_unique<Curve25519>(); }

}  // namespace orv::ssh
