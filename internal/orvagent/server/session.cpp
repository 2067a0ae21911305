#include "internal/orvagent/server/session.h"

#include <algorithm>
#include <variant>

#include "internal/orvagent/server/answer.h"
#include "internal/orvagent/server/server_impl.h"
#include "internal/orvagent/shared/cleantext.h"
#include "internal/orvproto/json.h"
#include "internal/sys/clock.h"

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

// Why a request was refused, and whether the session ends with it.
struct Refusal {
  std::string why;
  bool endsSession = false;
};

// The command of an exec request we run, or why the request is refused.
std::variant<ParsedCommand, Refusal> checkRequest(const ssh::ChannelRequest& req, const Logger& log,
                                                  const std::string& remote,
                                                  const std::function<bool()>& stillAllowed,
                                                  const std::string& fp) {
  if (req.type() != "exec") {
    log.debug("orvik-agent: request refused",
              {{"remote", remote}, {"type", loggedText(req.type(), kLoggedTypeBytes)}});
    return Refusal{req.type() + " requests are not supported"};
  }
  auto cmd = ssh::parseStringPayload(req.payload());
  if (!cmd) return Refusal{"malformed exec request"};
  if (cmd->size() > kMaxExecBytes) return Refusal{"command too long"};
  if (!stillAllowed()) return Refusal{"key no longer allowed", true};
  auto pc = parseCommand(*cmd);
  if (!pc) {
    log.warn("orvik-agent: command refused",
             {{"remote", remote}, {"key", fp}, {"cmd", cleanText(*cmd, kLoggedCommandBytes)}});
    return Refusal{pc.error().text()};
  }
  return std::move(*pc);
}

}  // namespace

void ServerImpl::handleSession(const SessionCtx& s) {
  if (auto pc = awaitCommand(s)) {
    // Whatever else the client asks on this channel now fails.
    s.ch.refuseRequests();
    exec_.run(s, *pc);
  }
  s.ch.close();
}

std::optional<ParsedCommand> ServerImpl::awaitCommand(const SessionCtx& s) {
  // Refused requests do not extend this time. It is the server's clock's
  // time, so a test clock ends the wait when it passes it.
  const auto until = clock_->steady() + cfg_.HandshakeTimeout;
  for (;;) {
    Duration left = until - clock_->steady();
    // A session whose channel closed before its turn starts nothing.
    if (left <= Duration::zero() || s.tok.done()) return std::nullopt;
    auto req = s.ch.nextRequest(clock_->timeout(s.tok, left));
    if (!req) return std::nullopt;
    auto checked = checkRequest(*req, log_, s.remote, s.stillAllowed, s.fp);
    if (auto* pc = std::get_if<ParsedCommand>(&checked)) {
      (void)req->reply(true);
      return std::move(*pc);
    }
    const Refusal& no = std::get<Refusal>(checked);
    if (!req->wantReply() && startsProgram(req->type())) {
      failAnswer(s.ch, no.why, s.tok);
      return std::nullopt;
    }
    (void)req->reply(false);
    if (no.endsSession) return std::nullopt;
  }
}

void ExecCommands::run(const SessionCtx& s, const ParsedCommand& pc) {
  switch (pc.cmd) {
    case Command::Info:
      return info.exec(s, pc.args);
    case Command::Collect:
      return collect.exec(s, pc.args);
    case Command::Keys:
      return keys.exec(s);
    case Command::Update:
      return update.exec(s);
  }
}

}  // namespace orv::agent
