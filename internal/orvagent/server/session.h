// A session channel's life: one exec request within the handshake time,
// checked against the grammar and the key, then one command. Declared as
// members of Server (server.h); this header names the limits.
#pragma once

#include "internal/orvagent/server/command.h"

namespace orv::agent {

// Longest exec payload taken; longer ones fail without a log record.
inline constexpr size_t kMaxExecBytes = kMaxCommandBytes;
// Longest command text a refusal logs.
inline constexpr size_t kLoggedCommandBytes = 80;
// Longest request type a refusal logs.
inline constexpr size_t kLoggedTypeBytes = 64;

}  // namespace orv::agent
