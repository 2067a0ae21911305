// The update command: a signed program file from a node, checked, tested,
// installed with the previous file kept, then the restart.
#include <thread>

#include "internal/orvagent/server/answer.h"
#include "internal/orvagent/server/server_impl.h"
#include "internal/orvagent/update/update.h"
#include "internal/orvagent/update/updateheader.h"
#include "internal/orvproto/json.h"
#include "internal/sys/env.h"
#include "internal/sys/fs.h"

namespace orv::agent {

namespace {

// The node's answer: the refusal with its reason, or the new version.
struct UpdateAnswer {
  ssh::Channel& ch;
  const Context& d;
  const Logger& log;
  const std::string& remote;
  const std::string& fp;

  void refuse(const Error& err) const {
    if (d.done() || ch.peerClosed()) {
      ch.close();  // the deadline passed or the node went away: no answer
      return;
    }
    log.warn("orvik-agent: update refused", {{"remote", remote}, {"key", fp}, {"err", err}});
    proto::UpdateResult res;
    res.Error = err.text();
    writeJSON(ch, proto::encodeJSON(res), kUpdateAnswerLimit, 1, d);
  }

  void updated(const std::string& from, const std::string& to) const {
    log.info("orvik-agent: updated - restarting",
             {{"remote", remote}, {"key", fp}, {"from", from}, {"to", to}});
    proto::UpdateResult res;
    res.OK = true;
    res.Version = to;
    writeJSON(ch, proto::encodeJSON(res), kUpdateAnswerLimit, 0, d);
  }
};

// The program file to replace: the configured one, else the running one.
Result<std::string> ownFile(const Config& cfg) {
  if (!cfg.ExePath.empty()) return cfg.ExePath;
  std::string exe = sys::selfPath();
  if (exe.empty()) return fail("own file not found: the program's path cannot be determined");
  return exe;
}

// The trial marker goes in right before the new file: a process killed at
// any moment leaves no new file without its trial, and an update whose
// marker cannot be written is refused (it would run with no way back). A
// marker of a version still on trial is kept aside and put back if this
// update fails.
class TrialMarker {
 public:
  explicit TrialMarker(const std::string& exe) : exe_(exe), prev_(saveMarker(exe)) {}

  Error write(const std::string& from, const std::string& to) {
    if (Error e = WriteUpdateMarker(exe_, from, to))
      return e.wrap("update marker not written - no automatic fallback possible");
    written_ = true;
    return {};
  }
  void putBack() {
    if (written_) restoreMarker(exe_, prev_);
  }

 private:
  std::string exe_;
  std::optional<Bytes> prev_;
  bool written_ = false;
};

// Starts the new version on trial; one that does not start is replaced by
// the old file again.
Error probeNew(const Config& cfg, const Logger& log, const std::string& exe,
               const std::string& version, TrialMarker& marker) {
  if (!cfg.Probe) return {};
  Error pe = cfg.Probe(exe, version);
  if (!pe) return {};
  if (Error re = RollbackUpdate(exe, version, log)) {
    // The new file stays in place, and with it its marker.
    pe = pe.wrapAs(pe.text() + " (restore old file: " + re.text() + ")");
  } else {
    marker.putBack();
  }
  return pe.wrap("new version does not start");
}

// The restart, away from the channel's thread where threads can be had.
void restartInto(const Config& cfg, const std::string& version) {
  if (!cfg.OnUpdated) return;
  try {
    std::thread([fn = cfg.OnUpdated, v = version] { fn(v); }).detach();
  } catch (const std::system_error&) {
    cfg.OnUpdated(version);
  }
}

}  // namespace

void UpdateCommand::exec(const SessionCtx& s) {
  const Config& cfg = srv_.config();
  ssh::Channel& ch = s.ch;
  Context d = s.tok.withTimeout(cfg.UpdateTimeout);
  // As for keys: an upload that came whole (EOF) stays readable to its end.
  auto gone = s.tok.onCancel([&ch] {
    if (!ch.peerEof()) ch.close();
  });
  struct Done {
    Context& d;
    ~Done() { d.cancel(); }
  } done{d};
  const UpdateAnswer answer{ch, d, srv_.log(), s.remote, s.fp};

  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return answer.refuse(Error::make("another update is running"));

  BufReader in([&](std::span<uint8_t> b) { return ch.read(b, d); });
  auto header = readUpdateHeader(in);
  if (!header) return answer.refuse(header.error());
  const proto::UpdateHeader& h = *header;
  if (Error e = checkUpdateHeader(cfg.Version, cfg.ReleaseKeys, h)) return answer.refuse(e);
  auto exe = ownFile(cfg);
  if (!exe) return answer.refuse(exe.error());

  TrialMarker marker(*exe);
  if (Error e = applyUpdate(in, *exe, h, [&] { return marker.write(cfg.Version, h.Version); })) {
    marker.putBack();
    return answer.refuse(e);
  }
  if (Error e = probeNew(cfg, srv_.log(), *exe, h.Version, marker)) return answer.refuse(e);

  answer.updated(cfg.Version, h.Version);
  restartInto(cfg, h.Version);
}

}  // namespace orv::agent
