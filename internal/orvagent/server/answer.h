// How every command answers a node: a JSON text and a line feed on the
// channel's standard output with an exit status, or a one-line message on
// standard error with exit status 1. Nothing partial is ever sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ssh/server.h"

namespace orv::agent {

// json is the encoded value (or the encoder's error). Larger than limit
// bytes: a failure "answer too large (N bytes, limit L)".
void writeJSON(ssh::Channel& ch, const Result<std::string>& json, size_t limit, uint32_t status,
               const Context& ctx);
void failAnswer(ssh::Channel& ch, std::string_view message, const Context& ctx);
// "exit-status" (no reply wanted), EOF, CLOSE.
void exitStatus(ssh::Channel& ch, uint32_t code, const Context& ctx);

}  // namespace orv::agent
