// diffie-hellman-group14-sha256 and group16-sha512: the 2048- and 4096-bit
// MODP groups (generator 2) with libgcrypt's big-number arithmetic.
#include <gcrypt.h>

#include "internal/base/crypto.h"
#include "internal/ssh/kex.h"
#include "internal/ssh/sexp.h"

namespace orv::ssh {

namespace {

// p = 2^n - 2^(n-64) - 1 + 2^64 * (floor(2^(n-130) * pi) + c), safe primes.
constexpr const char* kGroup14 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF";
constexpr const char* kGroup16 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D7"
    "88719A10BDBA5B2699C327186AF4E23C1A946834B6150BDA2583E9CA2AD44CE8"
    "DBBBC2DB04DE8EF92E8EFC141FBECAA6287C59474E6BC05D99B2964FA090C3A2"
    "233BA186515BE7ED1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA9"
    "93B4EA988D8FDDC186FFB7DC90A6C08F4DF435C934063199FFFFFFFFFFFFFFFF";

Bytes magnitude(gcry_mpi_t m) {
  size_t n = 0;
  gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &n, m);
  Bytes b(n);
  if (gcry_mpi_print(GCRYMPI_FMT_USG, b.data(), b.size(), &n, m)) return {};
  b.resize(n);
  return b;
}

class DhGroup final : public KexMethod {
 public:
  DhGroup(const char* primeHex, int md, unsigned exponentBits)
      : hex_(primeHex), md_(md), bits_(exponentBits) {}
  int hashAlgo() const override { return md_; }

  Result<KexReply> respond(Reader& r) override {
    ByteView eb;
    if (!r.mpint(eb, 1024)) return fail("malformed key exchange init");
    gcry_mpi_t raw = nullptr;
    if (gcry_mpi_scan(&raw, GCRYMPI_FMT_HEX, hex_, 0, nullptr)) return fail("DH group prime");
    Mpi p(raw);
    raw = nullptr;
    if (gcry_mpi_scan(&raw, GCRYMPI_FMT_USG, eb.data(), eb.size(), nullptr))
      return fail("bad DH value");
    Mpi e(raw);
    // 1 < e < p-1: the values 0, 1 and p-1 (and anything out of range) give a known secret.
    Mpi pm1(gcry_mpi_new(0));
    gcry_mpi_sub_ui(pm1.get(), p.get(), 1);
    if (gcry_mpi_cmp_ui(e.get(), 1) <= 0 || gcry_mpi_cmp(e.get(), pm1.get()) >= 0)
      return fail("client DH value out of range");

    Mpi x(gcry_mpi_snew(bits_));
    do {
      gcry_mpi_randomize(x.get(), bits_, GCRY_STRONG_RANDOM);
    } while (gcry_mpi_cmp_ui(x.get(), 1) <= 0);
    Mpi g(gcry_mpi_set_ui(nullptr, 2));
    Mpi f(gcry_mpi_new(0));
    gcry_mpi_powm(f.get(), g.get(), x.get(), p.get());
    Mpi k(gcry_mpi_snew(0));
    gcry_mpi_powm(k.get(), e.get(), x.get(), p.get());
    if (gcry_mpi_cmp_ui(k.get(), 1) <= 0) return fail("DH shared secret degenerate");

    KexReply out;
    out.clientValue = Writer().mpint(eb).take();
    out.serverValue = Writer().mpint(magnitude(f.get())).take();
    SecretBytes kb(magnitude(k.get()));
    out.secret = mpintSecret(kb.bytes());
    return out;
  }

 private:
  const char* hex_;
  int md_;
  unsigned bits_;
};

}  // namespace

const char* dhPrimeHex(int bits) { return bits == 4096 ? kGroup16 : kGroup14; }

// Exponents of twice the groups' strength in bits.
std::unique_ptr<KexMethod> makeDhGroup14() {
  cryptoInit();
  return std::make_unique<DhGroup>(kGroup14, GCRY_MD_SHA256, 256);
}
std::unique_ptr<KexMethod> makeDhGroup16() {
  cryptoInit();
  return std::make_unique<DhGroup>(kGroup16, GCRY_MD_SHA512, 512);
}

}  // namespace orv::ssh
