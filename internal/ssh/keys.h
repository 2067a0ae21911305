// Key material: public key blobs, fingerprints, authorized-keys key data,
// signature checks for user keys, private key files and host key signing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orv::ssh {

// The signature algorithms accepted for user keys, in this order; announced
// as server-sig-algs. (SHA-1 "ssh-rsa" signatures are refused.)
const std::vector<std::string>& acceptedSignatureAlgorithms();

// A public key parsed from its wire encoding (the blob).
class PublicKey {
 public:
  // Types: ssh-ed25519, ssh-rsa, ecdsa-sha2-nistp256/384/521,
  // sk-ssh-ed25519@openssh.com, sk-ecdsa-sha2-nistp256@openssh.com.
  static Result<PublicKey> parseBlob(ByteView blob);

  const std::string& type() const { return type_; }
  const Bytes& blob() const { return blob_; }
  std::string fingerprint() const;    // "SHA256:..." (43 base64 characters)
  std::string authorizedKey() const;  // "type base64"
  bool operator==(const PublicKey& o) const { return blob_ == o.blob_; }

  // Whether a signature algorithm fits this key (rsa-sha2-256/512 for ssh-rsa,
  // the type itself for the others; never "ssh-rsa").
  bool algorithmFits(std::string_view alg) const;

  // Checks an SSH signature (string algorithm, string signature [, byte flags,
  // uint32 counter for security keys]) over data. alg is the algorithm the
  // client named; it must fit the key and match the signature's own name.
  // Security keys must carry the user-presence flag.
  Error verify(std::string_view alg, ByteView data, ByteView signature) const;

 private:
  std::string type_;
  Bytes blob_;
  // Parsed parts, by type: ed25519 point; RSA e and n; EC curve name and point;
  // security-key application.
  Bytes a_, b_;
  std::string curve_, application_;
  friend struct KeyParts;
};

// Parses the key data of an authorized-keys line: "type base64 [comment]"
// with the type matching the blob's. Returns the key and the rest of the
// line after the base64 (the comment, blanks trimmed).
struct AuthorizedKeyData {
  PublicKey key;
  std::string comment;
};
Result<AuthorizedKeyData> parseAuthorizedKeyData(std::string_view text);

// The fields of key data "type base64 [rest]", split at blanks and tabs
// with the base64 decoded, the blob not yet judged: for callers with rules
// of their own before parseBlob. type and rest point into the text; rest is
// all that follows the base64, untrimmed.
struct KeyDataFields {
  std::string_view type;
  Bytes blob;
  std::string_view rest;
};
Result<KeyDataFields> splitKeyData(std::string_view text);

// The type name a blob starts with, for any key type, known or not;
// nullopt when the blob does not start with a string free of NULs.
std::optional<std::string> blobKeyType(ByteView blob);

// The sizes of an ssh-rsa blob's numbers, read without parseBlob's bounds or
// checks. Fails when the blob is not string "ssh-rsa", two non-negative
// mpints (e, n) and nothing more.
struct RsaBlobSizes {
  size_t exponentBytes = 0;  // 0: the exponent is zero
  size_t modulusBits = 0;    // the position of the modulus's highest set bit
};
Result<RsaBlobSizes> rsaBlobSizes(ByteView blob);

// A private key that can sign: the host key.
class PrivateKey {
 public:
  PrivateKey();
  ~PrivateKey();
  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  PrivateKey(const PrivateKey&);
  PrivateKey& operator=(const PrivateKey&);

  // An unencrypted key file: openssh-key-v1, PEM PKCS#1 RSA, SEC 1 EC, PKCS#8.
  static Result<PrivateKey> parse(ByteView fileContents);
  // A new Ed25519 key from the system's random source.
  static Result<PrivateKey> generateEd25519(std::string comment);

  // The openssh-key-v1 file text (with armour and final line feed).
  std::string toOpenSSH() const;

  const PublicKey& publicKey() const;
  const std::string& comment() const;
  // Host key algorithms this key signs with, best first: ssh-ed25519;
  // ecdsa-sha2-nistpNNN; rsa-sha2-512, rsa-sha2-256.
  std::vector<std::string> hostKeyAlgorithms() const;
  // An SSH signature (string alg, string sig) over data with the algorithm.
  Result<Bytes> sign(std::string_view alg, ByteView data) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
  friend struct PrivateKeyParts;
};

}  // namespace orv::ssh
