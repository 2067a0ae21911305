// The exec command grammar: whatever a node sends, a command it accepts is
// one of the fixed forms with well-formed arguments, and its canonical text
// reads back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/orvagent/server/command.h"

using namespace orv::agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = parseCommand(text);
  if (!r) {
    const std::string& e = r.error().text();
    if (e != "unknown command" && e != "invalid version" && e != "invalid section" &&
        e != "too many sections")
      __builtin_trap();
    return 0;
  }
  std::string canon;
  switch (r->cmd) {
    case Command::Info:
      if (r->args.size() > 1) __builtin_trap();
      canon = "info";
      if (!r->args.empty()) {
        if (!validVersion(r->args[0])) __builtin_trap();
        canon += " latest=" + r->args[0];
      }
      break;
    case Command::Keys:
    case Command::Update:
      if (!r->args.empty()) __builtin_trap();
      canon = r->cmd == Command::Keys ? "keys" : "update";
      break;
    case Command::Collect:
      if (r->args.size() > kMaxSections) __builtin_trap();
      canon = "collect";
      for (size_t i = 0; i < r->args.size(); ++i) {
        const std::string& a = r->args[i];
        if (a.empty() || a.find_first_of(", ") != std::string::npos) __builtin_trap();
        if (std::count(r->args.begin(), r->args.end(), a) != 1) __builtin_trap();
        canon += (i == 0 ? " " : ",") + a;
      }
      break;
  }
  auto again = parseCommand(canon);
  if (!again || again->cmd != r->cmd || again->args != r->args) __builtin_trap();
  return 0;
}
