// The exec command grammar of a session: a fixed set of commands with
// strictly formed arguments; anything else is refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orv::agent {

enum class Command { Info, Keys, Collect, Update };

struct ParsedCommand {
  Command cmd = Command::Info;
  // info: the announced version (zero or one); collect: the section names
  // in their first order, without repeats (empty means all sections).
  std::vector<std::string> args;
};

inline constexpr size_t kMaxCommandBytes = 1024;
inline constexpr size_t kMaxSections = 32;

// Fails with "unknown command", "invalid version", "invalid section" or
// "too many sections".
Result<ParsedCommand> parseCommand(std::string_view text);

// 1 to 40 characters, each A-Z, a-z, 0-9, '+', '-' or '.'.
bool validVersion(std::string_view v);

}  // namespace orv::agent
