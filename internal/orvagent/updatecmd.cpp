// The update command: a signed program file from a node, checked, tested,
// installed with the previous file kept, then the restart.
#include <thread>

#include "internal/orvagent/answer.h"
#include "internal/orvagent/server_impl.h"
#include "internal/orvagent/update.h"
#include "internal/orvagent/updateheader.h"
#include "internal/orvproto/json.h"
#include "internal/sys/env.h"
#include "internal/sys/fs.h"

namespace orv::agent {

void ServerImpl::doUpdate(const Context& tok, ssh::Channel& ch, const std::string& remote,
                          const std::string& fp) {
  Context d = tok.withTimeout(cfg_.UpdateTimeout);
  auto gone = tok.onCancel([&ch] { ch.close(); });
  struct Done {
    Context& d;
    ~Done() { d.cancel(); }
  } done{d};

  proto::UpdateHeader h;
  auto refuse = [&](const Error& err) {
    if (d.done() || ch.peerClosed()) {
      ch.close();  // the deadline passed or the node went away: no answer
      return;
    }
    log_.warn("orvik-agent: update refused", {{"remote", remote}, {"key", fp}, {"err", err}});
    proto::UpdateResult res;
    res.Error = err.text();
    writeJSON(ch, proto::encodeJSON(res), kUpdateAnswerLimit, 1, d);
  };

  std::unique_lock lock(updateMu_, std::try_to_lock);
  if (!lock.owns_lock()) return refuse(Error::make("another update is running"));

  BufReader in([&](std::span<uint8_t> b) { return ch.read(b, d); });
  auto header = readUpdateHeader(in);
  if (!header) return refuse(header.error());
  h = *header;
  if (Error e = checkUpdateHeader(cfg_.Version, cfg_.ReleaseKeys, h)) return refuse(e);

  std::string exe = cfg_.ExePath;
  if (exe.empty()) {
    exe = sys::selfPath();
    if (exe.empty())
      return refuse(Error::make("own file not found: the program's path cannot be determined"));
  }

  // The marker goes in right before the new file: a process killed at any
  // moment leaves no new file without its trial. A marker of a version
  // still on trial is kept aside and put back if this update fails.
  std::optional<Bytes> prevMarker = saveMarker(exe);
  bool markerWritten = false;
  auto putBackMarker = [&] {
    if (markerWritten) restoreMarker(exe, prevMarker);
  };
  Error ae = applyUpdate(in, exe, h, [&] {
    if (Error e = WriteUpdateMarker(exe, cfg_.Version, h.Version))
      log_.warn("orvik-agent: update marker not written - no automatic fallback", {{"err", e}});
    else
      markerWritten = true;
  });
  if (ae) {
    putBackMarker();
    return refuse(ae);
  }

  if (cfg_.Probe) {
    if (Error pe = cfg_.Probe(exe, h.Version)) {
      if (Error re = RollbackUpdate(exe, h.Version)) {
        // The new file stays in place, and with it its marker.
        pe = pe.wrapAs(pe.text() + " (restore old file: " + re.text() + ")");
      } else {
        putBackMarker();
      }
      return refuse(pe.wrap("new version does not start"));
    }
  }

  log_.info("orvik-agent: updated - restarting",
            {{"remote", remote}, {"key", fp}, {"from", cfg_.Version}, {"to", h.Version}});
  proto::UpdateResult res;
  res.OK = true;
  res.Version = h.Version;
  writeJSON(ch, proto::encodeJSON(res), kUpdateAnswerLimit, 0, d);
  if (cfg_.OnUpdated) {
    try {
      std::thread([fn = cfg_.OnUpdated, v = h.Version] { fn(v); }).detach();
    } catch (const std::system_error&) {
      cfg_.OnUpdated(h.Version);
    }
  }
}

}  // namespace orv::agent
