// libgcrypt's own speed on one core for the packet constructions the SSH
// library uses, so that the library's bulk figures have a ceiling to be read
// against in the same run: every packet of `size` bytes is protected the way
// a sending side must (fresh nonce, key stream block for Poly1305 or GCM IV
// and length as additional data, encrypt in place, tag), with the handles
// opened once. Prints "NAME MIB/S" per construction (best of the rounds).
//   gcrypt_speed [packet-bytes] [MiB-per-round] [rounds]
#include <gcrypt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(gcry_error_t e, const char* what) {
  if (e) {
    std::fprintf(stderr, "%s: %s\n", what, gcry_strerror(e));
    std::exit(1);
  }
}

void put32(unsigned char* p, unsigned v) {
  p[0] = v >> 24;
  p[1] = v >> 16;
  p[2] = v >> 8;
  p[3] = v;
}

// chacha20-poly1305@openssh.com: length instance, payload instance from
// block 1, Poly1305 keyed from block 0 over length and payload.
void chachaPacket(gcry_cipher_hd_t mainh, gcry_cipher_hd_t lenh, gcry_mac_hd_t mac, unsigned seq,
                  unsigned char* pkt, size_t n) {
  unsigned char iv[8] = {0};
  put32(iv + 4, seq);
  check(gcry_cipher_setiv(lenh, iv, 8), "iv");
  check(gcry_cipher_encrypt(lenh, pkt, 4, nullptr, 0), "length");
  check(gcry_cipher_setiv(mainh, iv, 8), "iv");
  unsigned char block[64] = {0};
  check(gcry_cipher_encrypt(mainh, block, 64, nullptr, 0), "block 0");
  check(gcry_cipher_encrypt(mainh, pkt + 4, n - 4, nullptr, 0), "payload");
  check(gcry_mac_setkey(mac, block, 32), "poly key");
  check(gcry_mac_write(mac, pkt, n), "poly");
  unsigned char tag[16];
  size_t tl = 16;
  check(gcry_mac_read(mac, tag, &tl), "tag");
  std::memcpy(pkt + n, tag, 16);
}

void gcmPacket(gcry_cipher_hd_t h, unsigned char* iv, unsigned char* pkt, size_t n) {
  check(gcry_cipher_setiv(h, iv, 12), "iv");
  check(gcry_cipher_authenticate(h, pkt, 4), "aad");
  check(gcry_cipher_encrypt(h, pkt + 4, n - 4, nullptr, 0), "encrypt");
  check(gcry_cipher_gettag(h, pkt + n, 16), "tag");
  for (int i = 11; i >= 4; --i)
    if (++iv[i] != 0) break;
}

template <class F>
double best(int rounds, size_t mib, size_t size, F&& packet) {
  double top = 0;
  size_t packets = mib * 1024 * 1024 / size;
  for (int r = 0; r < rounds; ++r) {
    auto a = std::chrono::steady_clock::now();
    for (size_t i = 0; i < packets; ++i) packet(unsigned(i));
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - a;
    double v = double(packets * size) / (1024.0 * 1024.0) / d.count();
    if (v > top) top = v;
  }
  return top;
}

}  // namespace

int main(int argc, char** argv) {
  size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32768;
  size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (!gcry_check_version(nullptr)) return 1;
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  std::vector<unsigned char> buf(size + 16, 0x5a);
  unsigned char key[64];
  for (int i = 0; i < 64; ++i) key[i] = (unsigned char)i;

  gcry_cipher_hd_t mainh, lenh, gcm;
  gcry_mac_hd_t mac;
  check(gcry_cipher_open(&mainh, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_STREAM, 0), "open");
  check(gcry_cipher_open(&lenh, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_STREAM, 0), "open");
  check(gcry_cipher_setkey(mainh, key, 32), "key");
  check(gcry_cipher_setkey(lenh, key + 32, 32), "key");
  check(gcry_mac_open(&mac, GCRY_MAC_POLY1305, 0, nullptr), "mac open");
  double cc = best(rounds, mib, size, [&](unsigned seq) {
    put32(buf.data(), unsigned(size - 4));
    chachaPacket(mainh, lenh, mac, seq, buf.data(), size);
  });

  check(gcry_cipher_open(&gcm, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0), "open");
  check(gcry_cipher_setkey(gcm, key, 32), "key");
  unsigned char iv[12] = {0};
  double ag = best(rounds, mib, size, [&](unsigned) {
    put32(buf.data(), unsigned(size - 4));
    gcmPacket(gcm, iv, buf.data(), size);
  });
  std::printf("chacha20-poly1305@openssh.com %.0f\n", cc);
  std::printf("aes256-gcm@openssh.com %.0f\n", ag);
  std::printf("libgcrypt %s, %zu-byte packets\n", gcry_check_version(nullptr), size);
  return 0;
}
