// Private key files: every form we read, armoured or given as raw contents.
#include <cstddef>
#include <cstdint>

#include "internal/base/bytes.h"
#include "internal/ssh/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::ssh;
  orv::ByteView in(data, size);
  auto key = PrivateKey::parse(in);
  if (key) {
    // A key that parses must also sign and write back.
    auto algs = key->hostKeyAlgorithms();
    if (!algs.empty()) (void)key->sign(algs.front(), in.first(size < 16 ? size : 16));
    std::string text = key->toOpenSSH();
    if (!PrivateKey::parse(orv::asBytes(text))) __builtin_trap();
  }
  // The same bytes as the body of each armour, so the fuzzer reaches the
  // binary readers without having to find valid base64 first.
  if (size > 0 && size < 16384) {
    for (const char* label :
         {"OPENSSH PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", "PRIVATE KEY"}) {
      std::string text = std::string("-----BEGIN ") + label + "-----\n" + orv::base64Encode(in) +
                         "\n-----END " + label + "-----\n";
      (void)PrivateKey::parse(orv::asBytes(text));
    }
  }
  return 0;
}
