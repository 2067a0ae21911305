// A command's standard input, read to its end within a size limit.
#pragma once

#include <cstddef>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ssh/server.h"

namespace orv::agent {

// The channel's standard input to its end; more than limit bytes is the
// error "input larger than N bytes".
Result<Bytes> readStdin(ssh::Channel& ch, size_t limit, const Context& ctx);

}  // namespace orv::agent
