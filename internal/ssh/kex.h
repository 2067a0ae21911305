// Key exchange pieces shared by every method: KEXINIT encoding, algorithm
// negotiation, the exchange hash and key derivation. Each method family
// lives in its own file (kex_curve25519.cpp, kex_ecdh.cpp, kex_dh.cpp,
// kex_hybrid.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/ssh/msg.h"
#include "internal/ssh/secret.h"
#include "internal/ssh/wire.h"

namespace orv::ssh {

inline constexpr std::string_view kStrictKexServer = "kex-strict-s-v00@openssh.com";
inline constexpr std::string_view kStrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view kExtInfoClient = "ext-info-c";

// The name-lists of a KEXINIT, in message order.
enum KexList {
  kKexAlgs,
  kHostKeyAlgs,
  kCipherCS,
  kCipherSC,
  kMacCS,
  kMacSC,
  kCompCS,
  kCompSC,
  kLangCS,
  kLangSC,
  kKexListCount
};

struct KexInit {
  std::array<std::vector<std::string>, kKexListCount> lists;
  bool firstKexFollows = false;
  Bytes payload;  // the whole message as sent, for the exchange hash
  bool has(KexList l, std::string_view name) const;
};

Result<KexInit> parseKexInit(ByteView payload);
// A KEXINIT with a fresh random cookie.
KexInit makeKexInit(std::array<std::vector<std::string>, kKexListCount> lists);

struct Algorithms {
  std::string kex, hostKey, cipherIn, cipherOut, macIn, macOut;
};

// For each list the first client algorithm we also have; a server-side
// negotiation (in = client to server). Fails naming the list with nothing in common.
Result<Algorithms> negotiate(const KexInit& client, const KexInit& server);

// Whether the client's guessed first key exchange packet stands: both sides
// put the same key exchange and the same host key algorithm first (RFC 4253
// section 7.1; what was negotiated does not matter).
bool guessRight(const KexInit& client, const KexInit& server);

// One side of a key exchange method: answers the client's INIT.
struct KexReply {
  Bytes clientValue;   // the client's value as wire-encoded in INIT and the hash
  Bytes serverValue;   // ours, wire-encoded, as it goes into REPLY and the hash
  SecretBytes secret;  // K, wire-encoded (an mpint, a string for the hybrids)
};

// The cause of a client INIT whose value is malformed or of the wrong length:
// a protocol error, where a value of the right form that the method refuses
// (a point off the curve, a zero secret) fails the key exchange.
const Error& errKexInitFormat();

class KexMethod {
 public:
  virtual ~KexMethod() = default;
  virtual int hashAlgo() const = 0;  // a GCRY_MD_* id
  // Reads the client's value from the INIT body (r stands after the message number).
  virtual Result<KexReply> respond(Reader& r) = 0;
};

// Our key exchange methods in preference order (without the pseudo-algorithms).
const std::vector<std::string>& defaultKex();
// nullptr for an unknown name.
std::unique_ptr<KexMethod> makeKexMethod(std::string_view name);

// Family constructors (one file each).
std::unique_ptr<KexMethod> makeCurve25519();
std::unique_ptr<KexMethod> makeEcdh(std::string_view curve);  // "nistp256", "nistp384", "nistp521"
std::unique_ptr<KexMethod> makeDhGroup14();
std::unique_ptr<KexMethod> makeDhGroup16();
std::unique_ptr<KexMethod> makeMlKem768X25519();   // mlkem768x25519-sha256
std::unique_ptr<KexMethod> makeSntrup761X25519();  // sntrup761x25519-sha512(@openssh.com)
// The group's prime in hex (2048 or 4096 bits), for checks.
const char* dhPrimeHex(int bits);

// X25519 with a fresh private key of ours: the shared secret, our public key
// in ourPublic. Refuses a peer key of another length and the all-zero result
// (a low-order peer point).
Result<SecretBytes> x25519Agree(ByteView peer, std::span<uint8_t, 32> ourPublic);

// The hybrids' K: HASH(KEM secret || ECDH secret) as a string.
SecretBytes hybridSecret(int md, ByteView kemShared, ByteView ecdhShared);

// An ML-KEM-768 encapsulation key of the right length whose coefficients are
// all reduced (the check the standard asks before encapsulating).
bool mlkemKeyValid(ByteView key);

// K as an mpint from a big-endian magnitude.
SecretBytes mpintSecret(ByteView magnitude);

Bytes hashBytes(int md, ByteView data);

// H = HASH(V_C || V_S || I_C || I_S || K_S || client value || server value || K),
// the first four and K_S as strings; the values and K come already encoded.
Bytes exchangeHash(int md, std::string_view vc, std::string_view vs, ByteView ic, ByteView is,
                   ByteView ks, ByteView clientValue, ByteView serverValue, ByteView k);

// Key letter X ('A'..'F'), len bytes: HASH(K || H || X || session_id), then
// extended by HASH(K || H || all so far).
SecretBytes deriveKey(int md, ByteView k, ByteView h, char letter, ByteView sessionId, size_t len);

}  // namespace orv::ssh
