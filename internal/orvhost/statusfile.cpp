#include "internal/orvhost/statusfile.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "internal/orvagent/server/server.h"
#include "internal/sys/fs.h"
#include "internal/sys/process.h"

namespace orv::host {

std::string statusPath(const std::string& exe) {
  return sys::joinPath(sys::dirName(exe), "status.json");
}

namespace {

// The file is one flat object: any nested container is refused before the
// parser sees it.
bool flat(const std::string& text) {
  int open = 0;
  bool inStr = false, esc = false;
  for (char c : text) {
    if (inStr) {
      if (esc)
        esc = false;
      else if (c == '\\')
        esc = true;
      else if (c == '"')
        inStr = false;
      continue;
    }
    if (c == '"') inStr = true;
    if (c == '{' || c == '[') ++open;
  }
  return open == 1;
}

bool intMember(const nlohmann::json& v, int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

bool sameStatus(const agent::Status& a, const agent::Status& b) {
  return a.Version == b.Version && a.PID == b.PID && a.Started == b.Started &&
         a.LastRequest == b.LastRequest && a.Latest == b.Latest && a.LatestAt == b.LatestAt;
}

}  // namespace

std::optional<agent::Status> readStatus(const std::string& path) {
  auto data = sys::readPlainFile(path, kStatusMaxBytes);
  if (!data) return std::nullopt;
  return parseStatus(asText(*data));
}

std::optional<agent::Status> parseStatus(std::string_view data) {
  if (data.size() > kStatusMaxBytes) return std::nullopt;
  std::string text(data);
  if (!flat(text)) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  agent::Status s;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const auto& v = it.value();
    bool ok = true;
    if (k == "version" || k == "latest") {
      ok = v.is_string();
      if (ok) (k == "version" ? s.Version : s.Latest) = v.get<std::string>();
    } else if (k == "pid") {
      ok = intMember(v, s.PID);
    } else if (k == "started") {
      ok = intMember(v, s.Started);
    } else if (k == "last_request") {
      ok = intMember(v, s.LastRequest);
    } else if (k == "latest_at") {
      ok = intMember(v, s.LatestAt);
    }
    // Members of a later version are left alone.
    if (!ok) return std::nullopt;
  }
  if (s.Version.empty()) return std::nullopt;
  return s;
}

Error writeStatus(const std::string& path, const agent::Status& s) {
  auto text = agent::encodeJSON(s);
  if (!text) return text.error();
  // The atomic write's temporary name is unique, so the process that ends
  // and the one that starts after an update never write into one file.
  return sys::writeFileAtomic(
      path, ByteView(reinterpret_cast<const uint8_t*>(text->data()), text->size()), 0644);
}

void statusLoopWith(const Context& tok, const StatusSource& src, const std::string& path,
                    const Logger& log, const StatusTiming& timing) {
  std::shared_ptr<sys::Clock> clock = timing.clock ? timing.clock : sys::systemClock();
  // The announcement survives a restart: from the file a crash or an
  // update restart left behind, or from the record an orderly stop kept.
  std::string kept = path + ".last";
  auto old = readStatus(path);
  if (!old) old = readStatus(kept);
  if (old && !old->Latest.empty() && src.setLatest) src.setLatest(old->Latest, old->LatestAt);
  (void)sys::removeFile(kept);

  std::optional<agent::Status> written;
  std::optional<SteadyClock::time_point> lastAttempt;
  for (;;) {
    agent::Status rec = src.status();
    rec.PID = src.pid ? src.pid() : 0;
    auto now = clock->steady();
    bool fresh = lastAttempt && now - *lastAttempt < timing.rewrite;
    if (!(written && sameStatus(*written, rec) && fresh)) {
      Error e = writeStatus(path, rec);
      if (e) {
        if (!lastAttempt) log.warn("orvik-agent: status file", {{"err", e}});
      } else {
        written = rec;
      }
      lastAttempt = now;
    }
    if (clock->sleep(timing.round, tok)) break;
  }
  // The tray must not see a status file once the service has stopped; the
  // record is kept aside for the next start.
  if (sys::renameFile(path, kept)) (void)sys::removeFile(path);
}

void statusLoop(const Context& tok, agent::Server& server, const std::string& exe,
                const Logger& log) {
  StatusSource src;
  src.status = [&server] { return server.status(); };
  src.setLatest = [&server](const std::string& v, int64_t at) { server.setLatest(v, at); };
  src.pid = [] { return sys::processId(); };
  statusLoopWith(tok, src, statusPath(exe), log, StatusTiming{});
}

}  // namespace orv::host
