/*
 * Reports the services that Windows should have started by itself, together with their present
 * state. It first collects the enumeration page by page, then opens each collected service for its
 * configuration and drops those whose state is no sign of trouble or whose start depends on a
 * trigger. What remains is converted to UTF-8 and sorted by name.
 */
#include <algorithm>

#include "internal/orvwin/readers.h"
#include "internal/orvwin/text.h"

namespace orv::win {

namespace {
constexpr uint32_t kAutoStart = 2;
constexpr uint32_t kUserService = 0x40;
constexpr uint32_t kStopped = 1;
constexpr uint32_t kNeverStarted = 1077;
constexpr uint32_t kDelayedInfo = 3;
constexpr uint32_t kTriggerInfo = 8;
constexpr size_t kMaxEnumBuf = 4194304;
constexpr size_t kMaxEnumerated = 4096;
constexpr size_t kMaxReported = 512;
}  // namespace

std::string serviceStateName(uint32_t state) {
  static const char* names[] = {"stopped",          "start_pending", "stop_pending", "running",
                                "continue_pending", "pause_pending", "paused"};
  if (state >= 1 && state <= 7) return names[state - 1];
  return "unknown";
}

// Returns false when the service cannot be opened or its main configuration cannot be read; the
// caller then leaves it out. A failed delayed or trigger query is no such failure, except that a
// too small trigger buffer counts as having triggers.
bool queryServiceConfig(ServiceManager& m, SvcInfo& s) {
  auto svc = m.open(s.name);
  if (!svc) return false;
  ServiceConfig c = (*svc)->config(8192);
  // One retry with the size asked for: 9000 is retried, while 300000 is over the limit and ends as
  // an error below.
  if (c.err == kErrInsufficientBuffer && c.bytesNeeded > 8192 && c.bytesNeeded <= 262144) {
    c = (*svc)->config(c.bytesNeeded);
  }
  if (c.err != 0) return false;
  s.startType = c.startType;
  if (c.serviceType & kUserService) {
    // Differs from kAutoStart, so the caller filters per-user services out.
    s.startType = 0xFFFF;
    return true;
  }
  if (s.startType != kAutoStart) return true;
  ServiceConfig2 d = (*svc)->config2(kDelayedInfo, 256);
  if (d.err == 0 && d.data.size() >= 4) s.delayed = le32(d.data, 0) != 0;
  ServiceConfig2 t = (*svc)->config2(kTriggerInfo, 8192);
  if (t.err == kErrInsufficientBuffer) {
    // An answer too big for the buffer means there are triggers; the caller only tests for
    // nonzero.
    s.triggers = 1;
  } else if (t.err == 0 && t.data.size() >= 4) {
    s.triggers = le32(t.data, 0);
  }
  return true;
}

Result<std::vector<proto::WinService>> readServices(Platform& p) {
  auto mgr = p.openSCManager();
  if (!mgr) return fail("OpenSCManager: " + mgr.error().text);
  ServiceManager& m = **mgr;

  std::vector<SvcInfo> all;
  size_t bufSize = 65536;
  uint32_t resume = 0;
  for (int call = 0; call < 64 && all.size() < kMaxEnumerated; ++call) {
    EnumResult r = m.enumServices(bufSize, resume);
    if (r.err != 0 && r.err != kErrMoreData) return fail("EnumServicesStatusEx: " + r.errText);
    if (r.err == kErrMoreData && r.services.empty()) {
      // The size must grow, or the same call would be repeated in vain.
      if (r.bytesNeeded <= bufSize || r.bytesNeeded > kMaxEnumBuf) {
        return fail(strf("EnumServicesStatusEx: buffer %u", unsigned(r.bytesNeeded)));
      }
      // Rounded up to a multiple of 8: 70001 becomes 70008.
      bufSize = (size_t(r.bytesNeeded) + 7) / 8 * 8;
      continue;
    }
    for (auto& e : r.services) {
      if (all.size() >= kMaxEnumerated) break;
      SvcInfo s;
      s.name = std::move(e.name);
      s.display = std::move(e.display);
      s.state = e.state;
      s.exitCode = e.exitCode;
      s.specific = e.specific;
      all.push_back(std::move(s));
    }
    if (r.err == 0) break;
  }

  std::vector<proto::WinService> out;
  for (SvcInfo& s : all) {
    // Applied before sorting, so the first 512 matches in enumeration order are kept, not the
    // first by name.
    if (out.size() >= kMaxReported) break;
    if (!queryServiceConfig(m, s)) continue;
    if (s.startType != kAutoStart || s.triggers != 0) continue;
    if (s.state == kStopped && s.exitCode == kNeverStarted) continue;
    // A delayed service that ran and ended cleanly has done its job.
    if (s.delayed && s.state == kStopped && s.exitCode == 0 && s.specific == 0) continue;
    proto::WinService w;
    w.Name = clip(fromUtf16(s.name));
    w.Display = clip(fromUtf16(s.display));
    w.State = serviceStateName(s.state);
    w.StartType = "auto";
    out.push_back(std::move(w));
  }
  std::stable_sort(
      out.begin(), out.end(),
      [](const proto::WinService& a, const proto::WinService& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace orv::win
