// The DER private key forms: PKCS#1 RSA, SEC 1 EC and PKCS#8 around any of
// RSA, EC and Ed25519.
#include <algorithm>

#include "internal/ssh/der.h"
#include "internal/ssh/keyfile.h"

namespace orv::ssh {

namespace {

bool oidIs(ByteView oid, std::initializer_list<uint8_t> want) {
  return std::equal(oid.begin(), oid.end(), want.begin(), want.end());
}

constexpr std::initializer_list<uint8_t> kOidRsa = {0x2a, 0x86, 0x48, 0x86, 0xf7,
                                                    0x0d, 0x01, 0x01, 0x01};
constexpr std::initializer_list<uint8_t> kOidEcPublicKey = {0x2a, 0x86, 0x48, 0xce,
                                                            0x3d, 0x02, 0x01};
constexpr std::initializer_list<uint8_t> kOidEd25519 = {0x2b, 0x65, 0x70};

const EcCurve* curveByOid(ByteView oid) {
  if (oidIs(oid, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07})) return curveBySsh("nistp256");
  if (oidIs(oid, {0x2b, 0x81, 0x04, 0x00, 0x22})) return curveBySsh("nistp384");
  if (oidIs(oid, {0x2b, 0x81, 0x04, 0x00, 0x23})) return curveBySsh("nistp521");
  return nullptr;
}

}  // namespace

Result<PrivateKey> parsePkcs1Rsa(ByteView bytes) {
  DerReader outer(bytes);
  ByteView seq;
  if (!outer.get(der::kSequence, seq) || !outer.empty()) return fail("malformed RSA private key");
  DerReader r(seq);
  uint32_t version = 1;
  ByteView n, e, d, p, q, dp, dq, qinv;
  if (!r.smallInteger(version) || !r.integer(n) || !r.integer(e) || !r.integer(d) ||
      !r.integer(p) || !r.integer(q) || !r.integer(dp) || !r.integer(dq) || !r.integer(qinv)) {
    return fail("malformed RSA private key");
  }
  if (version != 0 || !r.empty()) return fail("unsupported RSA private key (more than two primes)");
  return PrivateKeyParts::rsa(n, e, d, p, q, "");
}

Result<PrivateKey> parseSec1Ec(ByteView bytes, const EcCurve* curve) {
  DerReader outer(bytes);
  ByteView seq;
  if (!outer.get(der::kSequence, seq) || !outer.empty()) return fail("malformed EC private key");
  DerReader r(seq);
  uint32_t version = 0;
  ByteView d;
  if (!r.smallInteger(version) || version != 1 || !r.get(der::kOctetString, d)) {
    return fail("malformed EC private key");
  }
  uint8_t tag = 0;
  if (r.peek(tag) && tag == der::kContext0) {
    ByteView params, oid;
    if (!r.get(der::kContext0, params)) return fail("malformed EC private key");
    DerReader pr(params);
    if (!pr.get(der::kOid, oid) || !pr.empty()) return fail("malformed EC private key parameters");
    const EcCurve* named = curveByOid(oid);
    if (named == nullptr) return fail("unsupported EC curve");
    if (curve != nullptr && curve != named) return fail("EC private key names two curves");
    curve = named;
  }
  if (curve == nullptr) return fail("EC private key names no curve");
  ByteView point;
  bool havePoint = false;
  if (r.peek(tag) && tag == der::kContext1) {
    ByteView wrapped;
    if (!r.get(der::kContext1, wrapped)) return fail("malformed EC private key");
    DerReader pr(wrapped);
    if (!pr.bitString(point) || !pr.empty()) return fail("malformed EC public key");
    havePoint = true;
  }
  if (!r.empty()) return fail("malformed EC private key");
  if (d.size() > curve->fieldLen) return fail("EC private key out of range");
  auto key = PrivateKeyParts::ecdsa(*curve, d, "");
  if (!key) return key;
  const Bytes& derived = KeyParts::a(key->publicKey());
  if (havePoint && !std::equal(point.begin(), point.end(), derived.begin(), derived.end())) {
    return fail("private key does not belong to its public key");
  }
  return key;
}

Result<PrivateKey> parsePkcs8(ByteView bytes) {
  DerReader outer(bytes);
  ByteView seq;
  if (!outer.get(der::kSequence, seq) || !outer.empty())
    return fail("malformed PKCS#8 private key");
  DerReader r(seq);
  uint32_t version = 0;
  ByteView algSeq, inner, oid;
  if (!r.smallInteger(version) || version > 1 || !r.get(der::kSequence, algSeq) ||
      !r.get(der::kOctetString, inner)) {
    return fail("malformed PKCS#8 private key");
  }
  // Attributes [0] and the public key [1] may follow; the private key alone
  // decides, and the EC and Ed25519 public keys are derived from it.
  DerReader alg(algSeq);
  if (!alg.get(der::kOid, oid)) return fail("malformed PKCS#8 algorithm");
  if (oidIs(oid, kOidRsa)) return parsePkcs1Rsa(inner);
  if (oidIs(oid, kOidEcPublicKey)) {
    ByteView curveOid;
    if (!alg.get(der::kOid, curveOid) || !alg.empty())
      return fail("malformed PKCS#8 EC parameters");
    const EcCurve* c = curveByOid(curveOid);
    if (c == nullptr) return fail("unsupported EC curve");
    return parseSec1Ec(inner, c);
  }
  if (oidIs(oid, kOidEd25519)) {
    DerReader sr(inner);
    ByteView seed;
    if (!sr.get(der::kOctetString, seed) || !sr.empty() || seed.size() != 32) {
      return fail("malformed Ed25519 private key");
    }
    return PrivateKeyParts::ed25519(seed, "");
  }
  return fail("unsupported PKCS#8 key algorithm");
}

}  // namespace orv::ssh
