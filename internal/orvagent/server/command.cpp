#include "internal/orvagent/server/command.h"

#include <algorithm>

namespace orv::agent {

bool validVersion(std::string_view v) {
  if (v.empty() || v.size() > 40) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  });
}

namespace {

bool validSection(std::string_view s) {
  if (s.empty() || s.size() > 16) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

Result<ParsedCommand> parseCommand(std::string_view text) {
  if (text == "info") return ParsedCommand{Command::Info, {}};
  if (text == "keys") return ParsedCommand{Command::Keys, {}};
  if (text == "collect") return ParsedCommand{Command::Collect, {}};
  if (text == "update") return ParsedCommand{Command::Update, {}};

  constexpr std::string_view latest = "info latest=";
  if (text.starts_with(latest)) {
    std::string_view v = text.substr(latest.size());
    if (!validVersion(v)) return fail("invalid version");
    return ParsedCommand{Command::Info, {std::string(v)}};
  }

  constexpr std::string_view collect = "collect ";
  if (text.starts_with(collect) && text.size() > collect.size()) {
    ParsedCommand pc{Command::Collect, {}};
    std::string_view rest = text.substr(collect.size());
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      if (!validSection(piece)) return fail("invalid section");
      if (std::find(pc.args.begin(), pc.args.end(), piece) == pc.args.end()) {
        if (pc.args.size() == kMaxSections) return fail("too many sections");
        pc.args.emplace_back(piece);
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    return pc;
  }
  return fail("unknown command");
}

}  // namespace orv::agent
