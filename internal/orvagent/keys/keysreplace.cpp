#include "internal/orvagent/keys/keysreplace.h"

#include "internal/orvagent/keys/keysfile.h"

namespace orv::agent {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<Bytes> restrictKeys(ByteView data, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return Bytes(data.begin(), data.end());
  std::string option = "from=\"";
  for (size_t i = 0; i < patterns.size(); ++i) option += (i ? "," : "") + patterns[i];
  option += "\"";

  std::string_view text = asText(data);
  std::string out;
  size_t n = 0;
  for (size_t pos = 0; pos <= text.size();) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    ++n;
    std::string_view line = trimSpace(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') {
      out.append(line);
      out += '\n';
      continue;
    }
    auto entry = parseKeyLine(line);
    if (!entry) return fail(entry.error().wrap("line " + std::to_string(n)));
    if (entry->from) {
      if (*entry->from != patterns)
        return fail(strf("line %zu: from= must match the restriction of the requesting key", n));
      out.append(line);
    } else {
      out += option;
      out += entry->hasOptions ? "," : " ";
      out.append(line);
    }
    out += '\n';
  }
  return toBytes(out);
}

}  // namespace orv::agent
