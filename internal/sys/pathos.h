// The platform's path rules that the portable path functions (fs.cpp) are
// written against; implemented in posix/fs.cpp and win32/fs.cpp.
#pragma once

#include <cstddef>
#include <string>

namespace orv::sys {

// '/' here; '\\' and '/' on Windows.
bool isSep(char c);
// Length of the volume prefix: "C:" or "\\host\share" on Windows, none elsewhere.
size_t volumeLen(const std::string& p);

}  // namespace orv::sys
