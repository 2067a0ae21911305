/*
 * Builds one report of the host by running the section readers in turn and folding each outcome
 * into the same report. Collect settles the deadline and the defaults, then hands the report by
 * reference to small helpers, which store a value or append an error or note under the section's
 * name. Two orders matter: the disk list is read before the storage section, which takes it as
 * input, and the updates come before the reboot section, which takes their flag. Caps answers from
 * the platform and the cache alone.
 */
#include "internal/orvwin/collect.h"

#include <set>

#include "internal/orvproto/hint.h"
#include "internal/orvwin/readers.h"
#include "internal/orvwin/slowsources.h"
#include "internal/orvwin/text.h"

namespace orv::win {

namespace {

// Bounds the fs errors and the disk notes of one report; with seven hung disks, the first five are
// noted.
constexpr size_t kMaxSectionErrs = 5;

// An explicit false in the options wins over detection; the platform is asked only when the option
// is unset.
bool powerShellUsable(const Options& opt, Platform& p) {
  return opt.PowerShell ? *opt.PowerShell : hasPowerShell(p);
}

// Only peeks at a stored result; with none stored the answer is no.
bool sawVirtualDisks(Cache& c, const char* key) {
  auto r = c.peek(key);
  return r && r->vdisks > 0;
}

void addNote(proto::Report& r, const std::string& sec, const std::string& text) {
  r.Notes.push_back(proto::SectionNote{sec, clip(text)});
}

}  // namespace

// The set sits behind a shared_ptr, so copies of the returned function share it and it outlives
// the argument. Names match exactly, and an unknown name simply matches no section.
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
  // The comparison is strict: 10 s left become 7 s, while exactly 6 s stay 6 s. A context without
  // a deadline passes through unchanged.
  if (dl && ctx.remaining() > std::chrono::seconds(6))
    return ctx.withDeadline(*dl - std::chrono::seconds(3));
  return ctx;
}

namespace {

using WantFn = std::function<bool(const std::string&)>;

// A section read in one go: its value, or its error.
template <class T, class Field>
void take(proto::Report& r, const std::string& sec, Result<T> got, Field& field) {
  // On failure the field keeps its default, so the section is absent and only its error shows.
  if (got)
    field = std::move(*got);
  else
    addErr(r, sec, got.error());
}

// The report's time stamps.
proto::Report newReport(const sys::Clock& clock, Platform& plat) {
  proto::Report r;
  r.V = 1;
  r.Time =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  r.Uptime = double(plat.tickCount64()) / 1000.0;
  return r;
}

// Volumes and errors can arrive together: one failing volume does not cost the others.
void addFS(proto::Report& r, std::pair<std::vector<proto::FS>, std::vector<Error>> got) {
  auto& [vols, errs] = got;
  r.FS = std::move(vols);
  for (size_t i = 0; i < errs.size() && i < kMaxSectionErrs; ++i) addErr(r, "fs", errs[i]);
}

void addDisks(proto::Report& r, const DiskList& disks) {
  // Copied, not moved, because Collect still passes the same list to collectStorage.
  r.Disks = disks.disks;
  addErr(r, "disk", disks.err);
  for (size_t i = 0; i < disks.notes.size() && i < kMaxSectionErrs; ++i)
    addNote(r, "disk", disks.notes[i].text());
}

// The updates section, where wanted and PowerShell is there. Returns whether
// the updates ask for a reboot.
bool addUpdates(const SlowSources& src, const Context& ctx, proto::Report& r, const WantFn& want,
                bool ps) {
  if (ps && want("updates")) {
    SlowResult u = src.cache->slow(ctx, src.clock, "updates", "updates", kUpdatesInterval,
                                   collectUpdates(src.ps, src.clock));
    r.Updates = u.updates;
    // Appended, since earlier sections have already put their own entries there.
    r.Errors.insert(r.Errors.end(), u.errs.begin(), u.errs.end());
    r.Notes.insert(r.Notes.end(), u.notes.begin(), u.notes.end());
    return u.reboot;
  }
  if (ps && want("reboot")) {
    // Only the stored flag: reboot alone never starts the update query.
    if (auto u = src.cache->peek("updates")) return u->reboot;
  } else if (!ps && want("updates")) {
    addNote(r, "updates", proto::Hint("missing", {"PowerShell"}));
  }
  return false;
}

proto::Reboot rebootSection(Platform& plat, bool updateReboot) {
  proto::Reboot rb = rebootFrom(readReboot(plat), updateReboot);
  for (const std::string& pkg : plat.restartPackages()) rb.Packages.push_back(clip(pkg));
  // Derived last, from the combined list, so it also covers the restart packages added just above.
  rb.Required = !rb.Packages.empty();
  return rb;
}

}  // namespace

proto::Report Collect(const Context& caller, const Options& opt) {
  Context ctx = budget(caller);
  auto cache = opt.Cache ? opt.Cache : defaultCache();
  auto clock = opt.Clock ? opt.Clock : sys::systemClock();
  auto plat = opt.Platform ? opt.Platform : defaultPlatform();

  proto::Report r = newReport(*clock, *plat);
  auto want = wantFunc(opt.Sections);
  if (want("cpu")) take(r, "cpu", readCPU(*plat), r.CPU);
  if (want("mem")) take(r, "mem", readMem(*plat), r.Mem);
  if (want("fs")) addFS(r, readFS(ctx, *cache, plat));
  // The disk list also corrects the storage section's serial numbers.
  DiskList disks;
  // smart alone needs the list too; the disk section itself is filled only when asked for.
  if (want("disk") || want("smart")) disks = readDisks(ctx, *cache, plat);
  if (want("disk")) addDisks(r, disks);
  if (want("net")) take(r, "net", readNet(*plat), r.Net);
  if (want("winsvc")) take(r, "winsvc", readServices(*plat), r.WinSvc);

  bool ps = powerShellUsable(opt, *plat);
  SlowSources src{cache, clock, opt.PS ? opt.PS : runPSOn(plat)};
  if (want("smart") || want("raid")) collectStorage(src, ctx, r, want, disks.disks, ps);
  // Called even when updates is not wanted, because reboot alone may still use the stored flag.
  bool updateReboot = addUpdates(src, ctx, r, want, ps);
  if (want("reboot")) r.Reboot = rebootSection(*plat, updateReboot);
  return r;
}

std::vector<std::string> Caps(const Options& opt) {
  auto plat = opt.Platform ? opt.Platform : defaultPlatform();
  auto cache = opt.Cache ? opt.Cache : defaultCache();
  std::vector<std::string> out = {"cpu", "mem", "fs", "disk", "net", "winsvc", "reboot"};
  if (powerShellUsable(opt, *plat)) {
    out.push_back("smart");
    out.push_back("updates");
    // Either cache key will do, so the list can gain raid between two calls that share a cache.
    if (sawVirtualDisks(*cache, "storage") || sawVirtualDisks(*cache, "raid"))
      out.push_back("raid");
  }
  return out;
}

}  // namespace orv::win
