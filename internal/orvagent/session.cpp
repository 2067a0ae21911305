#include "internal/orvagent/session.h"

#include <algorithm>
#include <thread>

#include "internal/orvagent/answer.h"
#include "internal/orvagent/cleantext.h"
#include "internal/orvagent/server_impl.h"
#include "internal/orvproto/json.h"

namespace orv::agent {

void ServerImpl::handleSession(const Context& tok, std::shared_ptr<ssh::Channel> ch,
                               const std::string& remote, const std::function<bool()>& stillAllowed,
                               const std::string& fp) {
  // Refused requests do not extend this time.
  Context wait = tok.withTimeout(cfg_.HandshakeTimeout);
  for (;;) {
    auto req = ch->nextRequest(wait);
    if (!req) break;
    if (req->type() != "exec") {
      log_.debug("orvik-agent: request refused", {{"remote", remote}, {"type", req->type()}});
      (void)req->reply(false);
      continue;
    }
    auto cmd = ssh::parseStringPayload(req->payload());
    if (!cmd || cmd->size() > kMaxExecBytes) {
      (void)req->reply(false);
      continue;
    }
    if (!stillAllowed()) {
      (void)req->reply(false);
      break;
    }
    auto pc = parseCommand(*cmd);
    if (!pc) {
      log_.warn("orvik-agent: command refused",
                {{"remote", remote}, {"key", fp}, {"cmd", cleanText(*cmd, kLoggedCommandBytes)}});
      (void)req->reply(false);
      continue;
    }
    (void)req->reply(true);
    // Whatever else the client asks on this channel now fails.
    Context drainCtx = tok.withCancel();
    std::thread drain([ch, drainCtx] {
      for (;;) {
        auto r = ch->nextRequest(drainCtx);
        if (!r) return;
        (void)r->reply(false);
      }
    });
    run(tok, *ch, *pc, remote, fp);
    drainCtx.cancel();
    drain.join();
    break;
  }
  ch->close();
}

void ServerImpl::run(const Context& tok, ssh::Channel& ch, const ParsedCommand& pc,
                     const std::string& remote, const std::string& fp) {
  switch (pc.cmd) {
    case Command::Info:
      if (!pc.args.empty()) setLatest(pc.args[0], nowUnix());
      noteRequest();
      writeJSON(ch, encodeJSON(info()), kInfoAnswerLimit, 0, tok);
      return;
    case Command::Collect:
      noteRequest();
      doCollect(tok, ch, pc.args);
      return;
    case Command::Keys:
      doKeys(tok, ch, remote, fp);
      return;
    case Command::Update:
      doUpdate(tok, ch, remote, fp);
      return;
  }
}

}  // namespace orv::agent
