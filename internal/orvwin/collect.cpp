#include "internal/orvwin/collect.h"

#include <set>

#include "internal/orvproto/hint.h"
#include "internal/orvwin/readers.h"
#include "internal/orvwin/slowsources.h"
#include "internal/orvwin/text.h"

namespace orv::win {

namespace {

constexpr size_t kMaxSectionErrs = 5;

bool powerShellUsable(const Options& opt, Platform& p) {
  return opt.PowerShell ? *opt.PowerShell : hasPowerShell(p);
}

bool sawVirtualDisks(Cache& c, const char* key) {
  auto r = c.peek(key);
  return r && r->vdisks > 0;
}

void addNote(proto::Report& r, const std::string& sec, const std::string& text) {
  r.Notes.push_back(proto::SectionNote{sec, clip(text)});
}

}  // namespace

std::function<bool(const std::string&)> wantFunc(const std::vector<std::string>& sections) {
  if (sections.empty()) return [](const std::string&) { return true; };
  auto set = std::make_shared<std::set<std::string>>(sections.begin(), sections.end());
  return [set](const std::string& name) { return set->count(name) > 0; };
}

void addErr(proto::Report& r, const std::string& sec, const Error& err) {
  if (!err) return;
  r.Errors.push_back(proto::SectionErr{sec, clip(err.text())});
}

Context budget(const Context& ctx) {
  auto dl = ctx.deadline();
  if (dl && ctx.remaining() > std::chrono::seconds(6))
    return ctx.withDeadline(*dl - std::chrono::seconds(3));
  return ctx;
}

proto::Report Collect(const Context& caller, const Options& opt) {
  Context ctx = budget(caller);
  auto cache = opt.Cache ? opt.Cache : defaultCache();
  auto clock = opt.Clock ? opt.Clock : sys::systemClock();
  auto plat = opt.Platform ? opt.Platform : defaultPlatform();

  proto::Report r;
  r.V = 1;
  r.Time = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch())
               .count();
  r.Uptime = double(plat->tickCount64()) / 1000.0;
  auto want = wantFunc(opt.Sections);

  if (want("cpu")) {
    auto c = readCPU(*plat);
    if (c) {
      r.CPU = *c;
    } else {
      addErr(r, "cpu", c.error());
    }
  }
  if (want("mem")) {
    auto m = readMem(*plat);
    if (m) {
      r.Mem = *m;
    } else {
      addErr(r, "mem", m.error());
    }
  }
  if (want("fs")) {
    auto [vols, errs] = readFS(ctx, *cache, plat);
    r.FS = std::move(vols);
    for (size_t i = 0; i < errs.size() && i < kMaxSectionErrs; ++i) addErr(r, "fs", errs[i]);
  }
  // The disk list also corrects the storage section's serial numbers.
  DiskList disks;
  if (want("disk") || want("smart")) disks = readDisks(ctx, *cache, plat);
  if (want("disk")) {
    r.Disks = disks.disks;
    addErr(r, "disk", disks.err);
    for (size_t i = 0; i < disks.notes.size() && i < kMaxSectionErrs; ++i)
      addNote(r, "disk", disks.notes[i].text());
  }
  if (want("net")) {
    auto n = readNet(*plat);
    if (n) {
      r.Net = std::move(*n);
    } else {
      addErr(r, "net", n.error());
    }
  }
  if (want("winsvc")) {
    auto s = readServices(*plat);
    if (s) {
      r.WinSvc = std::move(*s);
    } else {
      addErr(r, "winsvc", s.error());
    }
  }
  bool ps = powerShellUsable(opt, *plat);
  SlowSources src{cache, clock, opt.PS ? opt.PS : runPSOn(plat)};
  if (want("smart") || want("raid")) collectStorage(src, ctx, r, want, disks.disks, ps);
  bool updateReboot = false;
  if (ps && want("updates")) {
    SlowResult u = cache->slow(ctx, clock, "updates", "updates", kUpdatesInterval,
                               collectUpdates(src.ps, clock));
    r.Updates = u.updates;
    r.Errors.insert(r.Errors.end(), u.errs.begin(), u.errs.end());
    r.Notes.insert(r.Notes.end(), u.notes.begin(), u.notes.end());
    updateReboot = u.reboot;
  } else if (ps && want("reboot")) {
    // Only the stored flag: reboot alone never starts the update query.
    if (auto u = cache->peek("updates")) updateReboot = u->reboot;
  } else if (!ps && want("updates")) {
    addNote(r, "updates", proto::Hint("missing", {"PowerShell"}));
  }
  if (want("reboot")) {
    proto::Reboot rb = rebootFrom(readReboot(*plat), updateReboot);
    for (const std::string& pkg : plat->restartPackages()) rb.Packages.push_back(clip(pkg));
    rb.Required = !rb.Packages.empty();
    r.Reboot = std::move(rb);
  }
  return r;
}

std::vector<std::string> Caps(const Options& opt) {
  auto plat = opt.Platform ? opt.Platform : defaultPlatform();
  auto cache = opt.Cache ? opt.Cache : defaultCache();
  std::vector<std::string> out = {"cpu", "mem", "fs", "disk", "net", "winsvc", "reboot"};
  if (powerShellUsable(opt, *plat)) {
    out.push_back("smart");
    out.push_back("updates");
    if (sawVirtualDisks(*cache, "storage") || sawVirtualDisks(*cache, "raid"))
      out.push_back("raid");
  }
  return out;
}

}  // namespace orv::win
