/*
 * Holds the last valid version reported together with its time, copies the live state into a
 * Status and renders that as one JSON object.
 */
#include "internal/orvagent/server/status.h"

#include "internal/orvagent/server/command.h"
#include "internal/orvproto/json.h"

namespace orv::agent {

void StatusState::setLatest(const std::string& version, int64_t whenUnix) {
  if (!validVersion(version)) return;
  std::lock_guard lk(mu_);
  // Nothing is compared, so a lower version replaces a higher one; the lock keeps text and time
  // paired.
  latest_ = version;
  at_ = whenUnix;
}

Status StatusState::snapshot(const std::string& version) const {
  Status s;
  s.Version = version;
  s.Started = started_;
  s.LastRequest = lastReq_.load();
  std::lock_guard lk(mu_);
  s.Latest = latest_;
  s.LatestAt = at_;
  return s;
}

Result<std::string> encodeJSON(const Status& s) {
  proto::JsonWriter w;
  w.beginObject();
  w.member("version", s.Version);
  // snapshot leaves PID at 0, so pid appears only if the caller sets it.
  w.omitEmptyInt("pid", s.PID);
  w.memberInt("started", s.Started);
  w.omitEmptyInt("last_request", s.LastRequest);
  w.omitEmpty("latest", s.Latest);
  w.omitEmptyInt("latest_at", s.LatestAt);
  w.endObject();
  return w.finish();
}

}  // namespace orv::agent
