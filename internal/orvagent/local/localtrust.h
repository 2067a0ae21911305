// Trust checks for local check scripts: a script runs as the agent's own
// account, so only the system's trusted accounts may be able to change it,
// its directory or any directory above. Every object is opened without
// following links and judged on the open handle.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/sys/security.h"

namespace orv::agent {

// Rights that let someone change a script or the directory that holds it.
inline constexpr uint32_t kStrictMask = 0x500D0046;
// Rights on a directory further up that let someone rename, delete or
// replace what is in it, or change its owner or access list; adding files
// and folders is allowed (ordinary users may create folders on C:\).
inline constexpr uint32_t kAncestorMask = 0x100D0040;

inline constexpr const char* kUnsupportedType =
    "unsupported file type - use .ps1, .bat, .cmd or .exe";

// The lower-case extension when it is one a script may have, else "".
std::string scriptExt(const std::string& path);

bool trustedSID(const std::string& sid);
std::string sidName(const std::string& sid);

// The judgement of an owner and access list against a mask.
Error checkSD(const sys::Security& sd, uint32_t mask);

// Opens path as a directory or as a script for a run, without following
// links, refusing links, reparse points and the wrong kind of object.
Result<sys::SecHandle> openNoFollow(const std::string& path, bool dir, bool forRun);
Error checkHandle(const sys::SecHandle& h, uint32_t mask);
Error checkAncestors(const std::string& path);
Error checkRealDir(const std::string& dir);

// Used while listing: links resolved, then the directory and everything
// above it checked.
Error checkDir(const std::string& path);
// Used while listing: the resolved path of a script that passes.
Result<std::string> checkScript(const std::string& path);
// Used right before a run (path already resolved): the open script, which
// the caller holds until the run has ended so that nobody can open it for
// writing meanwhile.
Result<sys::SecHandle> openScript(const std::string& path);

}  // namespace orv::agent
