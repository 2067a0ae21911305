// Internal to the key code: readers of the decoded contents of each private
// key file form (the armour is taken off by PrivateKey::parse).
#pragma once

#include "internal/ssh/keyparts.h"

namespace orv::ssh {

Result<PrivateKey> parseOpenSSHKey(ByteView bin);  // openssh-key-v1
Result<PrivateKey> parsePkcs1Rsa(ByteView der);    // "RSA PRIVATE KEY"
// "EC PRIVATE KEY"; curve is the one named outside (PKCS#8) or null.
Result<PrivateKey> parseSec1Ec(ByteView der, const EcCurve* curve);
Result<PrivateKey> parsePkcs8(ByteView der);  // "PRIVATE KEY"

}  // namespace orv::ssh
