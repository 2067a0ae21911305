#include "internal/orvagent/server/readstdin.h"

namespace orv::agent {

Result<Bytes> readStdin(ssh::Channel& ch, size_t limit, const Context& ctx) {
  Bytes out;
  Bytes buf(32 * 1024);
  for (;;) {
    auto n = ch.read(buf, ctx);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit)
      return fail(strf("input larger than %llu bytes", (unsigned long long)limit));
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

}  // namespace orv::agent
