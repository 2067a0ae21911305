// The agent's SSH host key file.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/ssh/keys.h"

namespace orv::agent {

// Reads the host key, or creates an Ed25519 key (comment "orvik-agent") in
// openssh-key-v1 form when the file does not exist: directory with parents
// (0700, protected), file written atomically with mode 0600 and protected.
// A file that does not parse: "host key <path>: <cause>".
Result<ssh::PrivateKey> LoadOrCreateHostKey(const std::string& path);

// The fingerprint of the key in the file; never creates a key.
Result<std::string> ReadHostKeyFingerprint(const std::string& path);

}  // namespace orv::agent
