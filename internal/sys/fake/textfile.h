// Whole-file text reading and writing for tests (bytes as they are: no
// line-end translation).
#pragma once

#include <string>

namespace orv::sys {

// Replaces the file's contents; fails the calling test when it cannot.
void writeText(const std::string& path, const std::string& text);
// The file's contents; empty when it cannot be read.
std::string readText(const std::string& path);

}  // namespace orv::sys
