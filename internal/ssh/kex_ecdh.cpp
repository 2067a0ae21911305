// ecdh-sha2-nistp256/384/521: ephemeral ECDH on the NIST curves with
// libgcrypt's point arithmetic. The client point must lie on the curve.
#include <gcrypt.h>

#include <cstring>

#include "internal/base/crypto.h"
#include "internal/ssh/kex.h"
#include "internal/ssh/sexp.h"

namespace orv::ssh {

namespace {

// Fixed-width big-endian form of a coordinate.
bool toBytes(gcry_mpi_t m, uint8_t* out, size_t width) {
  size_t n = 0;
  uint8_t buf[80];
  if (gcry_mpi_print(GCRYMPI_FMT_USG, buf, sizeof buf, &n, m) || n > width) return false;
  std::memset(out, 0, width - n);
  std::memcpy(out + width - n, buf, n);
  secureWipe(buf, sizeof buf);
  return true;
}

class Ecdh final : public KexMethod {
 public:
  Ecdh(const char* curve, size_t fieldLen, int md) : curve_(curve), flen_(fieldLen), md_(md) {}
  int hashAlgo() const override { return md_; }

  Result<KexReply> respond(Reader& r) override {
    ByteView qc;
    if (!r.string(qc)) return fail("malformed key exchange init");
    if (qc.size() != 1 + 2 * flen_ || qc[0] != 0x04)
      return fail("client EC point not uncompressed or wrong size");

    gcry_ctx_t raw = nullptr;
    if (gcry_error_t e = gcry_mpi_ec_new(&raw, nullptr, curve_))
      return fail(strf("curve %s: %s", curve_, gcry_strerror(e)));
    GcryCtx ctx(raw);
    Mpi p(gcry_mpi_ec_get_mpi("p", ctx.get(), 1));
    Mpi n(gcry_mpi_ec_get_mpi("n", ctx.get(), 1));
    EcPoint g(gcry_mpi_ec_get_point("g", ctx.get(), 1));
    if (!p || !n || !g) return fail("curve parameters missing");

    // The client's point: coordinates below p and on the curve.
    Mpi x = mpiFromBytes(qc.subspan(1, flen_)), y = mpiFromBytes(qc.subspan(1 + flen_, flen_));
    if (!x || !y) return fail("bad client EC point");
    if (gcry_mpi_cmp(x.get(), p.get()) >= 0 || gcry_mpi_cmp(y.get(), p.get()) >= 0)
      return fail("client EC point out of range");
    Mpi one(gcry_mpi_set_ui(nullptr, 1));
    EcPoint client(gcry_mpi_point_new(0));
    gcry_mpi_point_set(client.get(), x.get(), y.get(), one.get());
    if (!gcry_mpi_ec_curve_point(client.get(), ctx.get()))
      return fail("client EC point not on the curve");

    // Our scalar in [1, n-1].
    Mpi d(gcry_mpi_snew(0));
    unsigned bits = gcry_mpi_get_nbits(n.get());
    do {
      gcry_mpi_randomize(d.get(), bits + 64, GCRY_STRONG_RANDOM);
      gcry_mpi_mod(d.get(), d.get(), n.get());
    } while (gcry_mpi_cmp_ui(d.get(), 0) == 0);

    EcPoint qs(gcry_mpi_point_new(0));
    gcry_mpi_ec_mul(qs.get(), d.get(), g.get(), ctx.get());
    Mpi sx(gcry_mpi_new(0)), sy(gcry_mpi_new(0));
    if (gcry_mpi_ec_get_affine(sx.get(), sy.get(), qs.get(), ctx.get()))
      return fail("EC key generation failed");
    Bytes ours(1 + 2 * flen_);
    ours[0] = 0x04;
    if (!toBytes(sx.get(), ours.data() + 1, flen_) ||
        !toBytes(sy.get(), ours.data() + 1 + flen_, flen_))
      return fail("EC point encoding failed");

    EcPoint shared(gcry_mpi_point_new(0));
    gcry_mpi_ec_mul(shared.get(), d.get(), client.get(), ctx.get());
    Mpi kx(gcry_mpi_snew(0));
    if (gcry_mpi_ec_get_affine(kx.get(), nullptr, shared.get(), ctx.get()))
      return fail("EC shared secret is the point at infinity");
    SecretBytes k{Bytes(flen_)};
    if (!toBytes(kx.get(), k.bytes().data(), flen_)) return fail("EC secret encoding failed");

    KexReply out;
    out.clientValue = Writer().string(qc).take();
    out.serverValue = Writer().string(ours).take();
    out.secret = mpintSecret(k.bytes());
    return out;
  }

 private:
  const char* curve_;
  size_t flen_;
  int md_;
};

}  // namespace

std::unique_ptr<KexMethod> makeEcdh(std::string_view curve) {
  cryptoInit();
  if (curve == "nistp256") return std::make_unique<Ecdh>("NIST P-256", 32, GCRY_MD_SHA256);
  if (curve == "nistp384") return std::make_unique<Ecdh>("NIST P-384", 48, GCRY_MD_SHA384);
  if (curve == "nistp521") return std::make_unique<Ecdh>("NIST P-521", 66, GCRY_MD_SHA512);
  return nullptr;
}

}  // namespace orv::ssh
