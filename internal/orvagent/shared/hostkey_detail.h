// Test seam of the host key file: the call that restricts access to a new
// key file and its new directory (on Windows the file modes do not).
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"

namespace orv::agent::detail {

using ProtectFn = std::function<Error(const std::string& path, bool isDir)>;
// Replaces sys::protectPrivate for host key files; empty restores it.
void setHostKeyProtect(ProtectFn fn);

}  // namespace orv::agent::detail
