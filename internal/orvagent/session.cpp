#include "internal/orvagent/session.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "internal/orvagent/answer.h"
#include "internal/orvagent/cleantext.h"
#include "internal/orvagent/server_impl.h"
#include "internal/orvproto/json.h"

namespace orv::agent {

namespace {

// A client's text for a log record: cleaned and cut, marked when cut.
std::string loggedText(std::string_view s, size_t max) {
  std::string out = cleanText(s, max);
  if (s.size() > max) out += "...";
  return out;
}

// Requests that would start the session's program. Refused without an
// answer wanted, the client would wait for an exit status that never comes
// (and report success once the channel closes), so the refusal goes on the
// channel instead.
bool startsProgram(const std::string& type) {
  return type == "exec" || type == "shell" || type == "subsystem";
}

}  // namespace

void ServerImpl::handleSession(const Context& tok, std::shared_ptr<ssh::Channel> ch,
                               const std::string& remote, const std::function<bool()>& stillAllowed,
                               const std::string& fp) {
  // Refused requests do not extend this time.
  Context wait = tok.withTimeout(cfg_.HandshakeTimeout);
  for (;;) {
    auto req = ch->nextRequest(wait);
    if (!req) break;
    const bool answerOnChannel = !req->wantReply() && startsProgram(req->type());
    // True when the refusal ended the session.
    auto refuse = [&](std::string_view why) {
      if (!answerOnChannel) {
        (void)req->reply(false);
        return false;
      }
      failAnswer(*ch, why, tok);
      return true;
    };
    if (req->type() != "exec") {
      log_.debug("orvik-agent: request refused",
                 {{"remote", remote}, {"type", loggedText(req->type(), kLoggedTypeBytes)}});
      if (refuse(req->type() + " requests are not supported")) break;
      continue;
    }
    auto cmd = ssh::parseStringPayload(req->payload());
    if (!cmd || cmd->size() > kMaxExecBytes) {
      if (refuse(!cmd ? "malformed exec request" : "command too long")) break;
      continue;
    }
    if (!stillAllowed()) {
      (void)refuse("key no longer allowed");
      break;
    }
    auto pc = parseCommand(*cmd);
    if (!pc) {
      log_.warn("orvik-agent: command refused",
                {{"remote", remote}, {"key", fp}, {"cmd", cleanText(*cmd, kLoggedCommandBytes)}});
      if (refuse(pc.error().text())) break;
      continue;
    }
    (void)req->reply(true);
    // Whatever else the client asks on this channel now fails.
    Context drainCtx = tok.withCancel();
    std::thread drain;
    try {
      drain = std::thread([ch, drainCtx] {
        for (;;) {
          auto r = ch->nextRequest(drainCtx);
          if (!r) return;
          (void)r->reply(false);
        }
      });
    } catch (const std::system_error&) {
      // Without a thread to spare, later requests wait unanswered.
    }
    run(tok, *ch, *pc, remote, fp);
    drainCtx.cancel();
    if (drain.joinable()) drain.join();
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
