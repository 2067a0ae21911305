// Symbolic links resolved before a path is examined, so that the checks
// apply to what a link points to.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace orv::sys {

// The absolute path with symbolic links replaced by their targets.
// Windows: every symbolic link on the path (file or directory link);
// junctions and mount points stay, so that a no-follow open refuses them.
// Posix: only links at the end of the path that lead to a file are
// resolved; a link to a directory stands in for a junction and stays.
// A missing path is an error with the errNotExist() identity.
Result<std::string> resolveLinks(const std::string& path);

}  // namespace orv::sys
