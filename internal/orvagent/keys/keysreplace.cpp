#include "internal/orvagent/keys/keysreplace.h"

#include "internal/base/text.h"
#include "internal/orvagent/keys/keysfile.h"

namespace orv::agent {

Result<Bytes> restrictKeys(ByteView data, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return Bytes(data.begin(), data.end());
  std::string option = "from=\"";
  for (size_t i = 0; i < patterns.size(); ++i) option += (i ? "," : "") + patterns[i];
  option += "\"";

  std::string_view text = asText(data);
  std::string out;
  LineWalker lines(text);
  for (std::string_view line; lines.next(line);) {
    size_t n = lines.number();
    line = trimSpace(line);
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
