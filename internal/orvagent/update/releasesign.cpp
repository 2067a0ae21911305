#include "internal/orvagent/update/releasesign.h"

#include "internal/base/crypto.h"
#include "internal/orvagent/update/updateheader.h"
#include "internal/ssh/wire.h"

namespace orv::agent {

namespace {

std::string hexLower(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

}  // namespace

Result<Bytes> releasePublicKey(const ssh::PrivateKey& key) {
  const ssh::PublicKey& pub = key.publicKey();
  if (pub.type() != "ssh-ed25519") return fail("release key must be an ed25519 key");
  ssh::Reader r(pub.blob());
  std::string type;
  ByteView point;
  if (!r.text(type) || !r.string(point) || !r.finish() || point.size() != 32)
    return fail("release key: malformed public key");
  return Bytes(point.begin(), point.end());
}

Result<Bytes> releaseSign(const ssh::PrivateKey& key, ByteView msg) {
  if (key.publicKey().type() != "ssh-ed25519") return fail("release key must be an ed25519 key");
  auto wrapped = key.sign("ssh-ed25519", msg);
  if (!wrapped) return fail(wrapped.error());
  ssh::Reader r(*wrapped);
  std::string alg;
  ByteView sig;
  if (!r.text(alg) || !r.string(sig) || !r.finish() || sig.size() != 64)
    return fail("release signature: malformed");
  return Bytes(sig.begin(), sig.end());
}

Result<proto::UpdateHeader> signUpdate(const ssh::PrivateKey& key, std::string_view version,
                                       ByteView file) {
  proto::UpdateHeader h;
  h.Version = std::string(version);
  h.OS = std::string(kUpdateOS);
  h.Arch = std::string(kUpdateArch);
  h.Size = int64_t(file.size());
  h.SHA256 = hexLower(sha256(file));
  std::string msg = signedMessage(h);
  auto sig = releaseSign(key, asBytes(msg));
  if (!sig) return fail(sig.error());
  h.Signature = base64Encode(*sig);
  return h;
}

}  // namespace orv::agent
