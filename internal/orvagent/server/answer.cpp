#include "internal/orvagent/server/answer.h"

namespace orv::agent {

void exitStatus(ssh::Channel& ch, uint32_t code, const Context& ctx) {
  (void)ch.sendExitStatus(code, ctx);
  (void)ch.closeWrite(ctx);
  ch.close();
}

void failAnswer(ssh::Channel& ch, std::string_view message, const Context& ctx) {
  std::string line(message);
  line += '\n';
  (void)ch.writeStderr(asBytes(line), ctx);
  exitStatus(ch, 1, ctx);
}

void writeJSON(ssh::Channel& ch, const Result<std::string>& json, size_t limit, uint32_t status,
               const Context& ctx) {
  if (!json) return failAnswer(ch, "encode: " + json.error().text(), ctx);
  if (json->size() > limit) {
    return failAnswer(ch,
                      strf("answer too large (%llu bytes, limit %llu)",
                           (unsigned long long)json->size(), (unsigned long long)limit),
                      ctx);
  }
  std::string out = *json;
  out += '\n';
  if (ch.write(asBytes(out), ctx)) {
    ch.close();  // the node went away or the channel broke: no exit status
    return;
  }
  exitStatus(ch, status, ctx);
}

}  // namespace orv::agent
