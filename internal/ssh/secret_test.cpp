// Key derivation leaves no copy of the shared secret in freed heap blocks:
// every freed block is searched for the secret while the test watches.
// The search asks glibc how large a block is, so it runs where glibc does.
#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <gcrypt.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal/ssh/kex.h"

namespace {

std::atomic<const uint8_t*> gWatch{nullptr};
size_t gWatchLen = 0;
std::atomic<int> gFound{0};

void scanFreed(void* p) {
  const uint8_t* w = gWatch.load();
  if (w == nullptr || p == nullptr) return;
  if (memmem(p, malloc_usable_size(p), w, gWatchLen) != nullptr) gFound++;
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept {
  scanFreed(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  scanFreed(p);
  std::free(p);
}

namespace orv::ssh {
namespace {

TEST(SecretInMemory, KeyDerivationFreesNoCopyOfTheSecret) {
  Bytes magnitude(32, 0x5a);
  magnitude[0] = 0x7b;
  SecretBytes k = mpintSecret(magnitude);
  Bytes h(32, 0x11), sid(32, 0x22);
  gWatchLen = magnitude.size();
  gWatch.store(magnitude.data());
  for (int md : {GCRY_MD_SHA256, GCRY_MD_SHA512}) {
    // Long enough for extension rounds.
    SecretBytes key = deriveKey(md, k.view(), h, 'C', sid, 200);
    Bytes hash = exchangeHash(md, "SSH-2.0-c", "SSH-2.0-s", Bytes(300, 1), Bytes(300, 2),
                              Bytes(51, 3), Bytes(36, 4), Bytes(36, 5), k.view());
  }
  gWatch.store(nullptr);
  EXPECT_EQ(gFound.load(), 0);
}

}  // namespace
}  // namespace orv::ssh
#endif
