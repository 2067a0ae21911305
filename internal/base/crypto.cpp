#include "internal/base/crypto.h"

#include <gcrypt.h>

#include <mutex>

namespace orv {

void cryptoInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The DRBG generator, chosen before anything else touches the library: the standard
    // generator polls for entropy on many requests, which on Windows made a sntrup761
    // encapsulation take about 450 ms and an ML-KEM one 10 ms (5 ms and 0.03 ms with the DRBG).
    // The DRBG is seeded from the system's entropy source like the standard generator.
    gcry_control(GCRYCTL_SET_PREFERRED_RNG_TYPE, GCRY_RNG_TYPE_FIPS);
    gcry_check_version(nullptr);
    // The agent keeps few long-lived secrets; its own SecretBytes wipe them.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

void randomBytes(std::span<uint8_t> out) {
  cryptoInit();
  gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
}

uint64_t randomU64() {
  uint8_t b[8];
  randomBytes(b);
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

Bytes sha256(ByteView data) {
  cryptoInit();
  Bytes out(32);
  gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), data.data(), data.size());
  return out;
}

std::string keyFingerprint(ByteView publicKeyBlob) {
  return "SHA256:" + base64Encode(sha256(publicKeyBlob), false);
}

}  // namespace orv
