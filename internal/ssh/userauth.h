// User authentication, server side: the "ssh-userauth" service with the
// "publickey" method only (query and signed request), the attempt limit, and
// the identity taken from the key whose signature was verified.
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ssh/msg.h"
#include "internal/ssh/server.h"
#include "internal/ssh/transport.h"

namespace orv::ssh {

// Runs the service request and the authentication dialogue until a signed
// publickey request verifies (USERAUTH_SUCCESS sent) or the client gives up.
// On failure the transport has been disconnected or closed.
Result<Identity> runUserAuth(Transport& t, const ServerConfig& cfg, const Context& ctx);

// The bytes a client signs for a publickey request (RFC 4252 section 7).
Bytes userauthSignedData(ByteView sessionId, std::string_view user, std::string_view service,
                         std::string_view algorithm, ByteView blob);

}  // namespace orv::ssh
