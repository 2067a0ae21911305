// The release signer's side of an update header, shared by the
// maintainer's signing tool and the tests: the agent itself never signs.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/orvproto/report.h"
#include "internal/ssh/keys.h"

namespace orv::agent {

// The raw 32-byte public key of an Ed25519 release key.
Result<Bytes> releasePublicKey(const ssh::PrivateKey& key);

// A plain 64-byte Ed25519 signature of msg.
Result<Bytes> releaseSign(const ssh::PrivateKey& key, ByteView msg);

// The header for a program file of this version (platform windows/amd64),
// signed with key.
Result<proto::UpdateHeader> signUpdate(const ssh::PrivateKey& key, std::string_view version,
                                       ByteView file);

}  // namespace orv::agent
