// The keys command: a node replaces the login keys file with the key list
// it sends, restricted to its own from= patterns.
#include "internal/orvagent/keys/keysfile.h"
#include "internal/orvagent/keys/keysreplace.h"
#include "internal/orvagent/server/answer.h"
#include "internal/orvagent/server/collect.h"
#include "internal/orvagent/server/server_impl.h"
#include "internal/orvproto/json.h"

namespace orv::agent {

void KeysCommand::exec(const SessionCtx& s) {
  const Config& cfg = srv_.config();
  const Logger& log = srv_.log();
  KeyStore& keys = srv_.keys();
  const Context& tok = s.tok;
  ssh::Channel& ch = s.ch;
  const std::string& remote = s.remote;
  const std::string& fp = s.fp;
  // Every wait below ends with the deadline or the connection; then the
  // channel closes without an answer.
  Context d = tok.withTimeout(cfg.KeysTimeout);
  // Once the node's EOF came the input is whole and stays readable: closing
  // would drop what is not read yet and leave a cut list that looks whole.
  auto gone = tok.onCancel([&ch] {
    if (!ch.peerEof()) ch.close();
  });
  struct Done {
    Context& d;
    ~Done() { d.cancel(); }
  } done{d};

  int64_t count = 0;
  Error err = [&]() -> Error {
    auto in = readStdin(ch, kMaxKeysFile, d);
    // Only the node's EOF ends a list; a CLOSE before it leaves a part.
    if (!in && in.error().is(ssh::errChannelClosed()))
      return in.error().wrap("key list cut off before its end");
    if (!in) return in.error();
    ParsedKeys parsed = parseKeys(*in, true);
    if (parsed.err) return parsed.err;
    if (parsed.entries.empty()) return Error::make("empty key list refused");
    count = int64_t(parsed.entries.size());
    // A key that cannot be found is never taken for an unrestricted one.
    auto from = keys.fromFor(fp);
    if (!from) return Error::make("key no longer allowed");
    auto restricted = restrictKeys(*in, *from);
    if (!restricted) return restricted.error();
    // The restriction makes every line longer: what is written must still be
    // a file the store reads, or the answer would report a lockout as success.
    if (restricted->size() > kMaxKeysFile)
      return Error::make(
          strf("keys file with the from= restriction larger than %zu bytes", kMaxKeysFile));
    if (ParsedKeys again = parseKeys(*restricted, true); again.err) return again.err;
    Error we = WriteKeysFile(cfg.KeysFile, *restricted);
    keys.invalidate();
    srv_.conns().recheckSoon(kKeysRecheckDelay);
    return we;
  }();

  if (d.done() || ch.peerClosed()) {
    // The deadline passed or the node went away: no answer. A list the node
    // left unfinished is refused all the same, and the log says why.
    ch.close();
    if (!err)
      log.info("orvik-agent: keys replaced", {{"remote", remote}, {"key", fp}, {"count", count}});
    else if (ch.peerClosed())
      log.warn("orvik-agent: keys refused", {{"remote", remote}, {"key", fp}, {"err", err}});
    return;
  }
  proto::KeysResult res;
  if (err) {
    log.warn("orvik-agent: keys refused", {{"remote", remote}, {"key", fp}, {"err", err}});
    res.Error = err.text();
    writeJSON(ch, proto::encodeJSON(res), kKeysAnswerLimit, 1, d);
    return;
  }
  log.info("orvik-agent: keys replaced", {{"remote", remote}, {"key", fp}, {"count", count}});
  res.OK = true;
  res.Count = count;
  writeJSON(ch, proto::encodeJSON(res), kKeysAnswerLimit, 0, d);
}

}  // namespace orv::agent
