/*
 * Turns the JSON that the PowerShell storage scripts print into SMART and RAID records and places
 * them in the report. storageFn joins a script run and ParseStorage into a producer, and
 * collectStorage hands producers to the cache and copies the results it gets back. ParseStorage
 * first decodes the whole output, then maps disks and virtual disks one by one. Errors and notes
 * carry a section, "smart" or "raid", by which collectStorage picks what the caller wants.
 */
#include <algorithm>

#include "internal/base/text.h"
#include "internal/orvproto/hint.h"
#include "internal/orvwin/slowsources.h"
#include "internal/orvwin/text.h"

namespace orv::win {

namespace {

// Applies to disks and to virtual disks separately.
constexpr size_t kMaxRecords = 512;
constexpr size_t kMaxMembers = 64;
constexpr size_t kMaxScriptErrs = 5;

// One disk as the script gave it, before any cleaning. A Num that could not be read has ok false,
// which keeps a missing reading apart from a real zero.
struct PSDisk {
  std::string id, name, serial, bus, media, health, cerr;
  std::vector<std::string> op;
  Num size, temp, wear, poh, rerr, werr;
};
struct PSVDisk {
  std::string name, level, health;
  std::vector<std::string> op;
  std::vector<PSMember> members;
};
struct PSStorage {
  std::vector<PSDisk> disks;
  std::vector<PSVDisk> vdisks;
  std::vector<std::string> errors;
  std::string fatal;
};

// Changes ASCII letters only, so the bytes of longer UTF-8 characters pass through untouched and
// the locale plays no part.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// The form used for comparing; text that goes into the report passes through clip instead.
std::string norm(std::string_view s) { return lower(std::string(trimSpace(s))); }

// Reads a text member into out; false with err set on a wrong kind.
bool str(const Json& obj, const char* key, std::string& out, Error& err) {
  auto s = flexStr(member(obj, key), key);
  if (!s) {
    err = s.error();
    return false;
  }
  out = std::move(*s);
  return true;
}

// A member holding a single text is read as a list of one, so "op":"OK" works like "op":["OK"].
bool list(const Json& obj, const char* key, std::vector<std::string>& out, Error& err) {
  auto s = flexList(member(obj, key), key);
  if (!s) {
    err = s.error();
    return false;
  }
  out = std::move(*s);
  return true;
}

// A text or list member of the wrong kind fails the whole output, so the caller gets no half-read
// result. Unknown keys are ignored, and a null document gives an empty PSStorage.
Result<PSStorage> decodeStorage(ByteView output) {
  auto doc = decodePSJson(output);
  if (!doc) return fail(doc.error());
  if (auto o = objectOf(*doc, "output"); !o) return fail(o.error());
  PSStorage st;
  Error err;
  auto disks = listOf(member(*doc, "disks"), "disks");
  if (!disks) return fail(disks.error());
  // listOf also accepts a missing or null member, which is no array and must not reach the loop.
  if ((*disks)->is_array()) {
    for (const Json& d : **disks) {
      if (auto o = objectOf(d, "disks"); !o) return fail(o.error());
      PSDisk pd;
      // The chain stops at the first bad member, so err describes that one.
      if (!str(d, "id", pd.id, err) || !str(d, "name", pd.name, err) ||
          !str(d, "serial", pd.serial, err) || !str(d, "bus", pd.bus, err) ||
          !str(d, "media", pd.media, err) || !str(d, "health", pd.health, err) ||
          !str(d, "cerr", pd.cerr, err) || !list(d, "op", pd.op, err))
        return fail(err);
      // Numbers are more lenient than texts: an unreadable one only clears ok, and the rest of the
      // disk is kept.
      pd.size = num(member(d, "size"));
      pd.temp = num(member(d, "temp"));
      pd.wear = num(member(d, "wear"));
      pd.poh = num(member(d, "poh"));
      pd.rerr = num(member(d, "rerr"));
      pd.werr = num(member(d, "werr"));
      st.disks.push_back(std::move(pd));
    }
  }
  auto vdisks = listOf(member(*doc, "vdisks"), "vdisks");
  if (!vdisks) return fail(vdisks.error());
  if ((*vdisks)->is_array()) {
    for (const Json& v : **vdisks) {
      if (auto o = objectOf(v, "vdisks"); !o) return fail(o.error());
      PSVDisk pv;
      if (!str(v, "name", pv.name, err) || !str(v, "level", pv.level, err) ||
          !str(v, "health", pv.health, err) || !list(v, "op", pv.op, err))
        return fail(err);
      auto members = listOf(member(v, "members"), "members");
      if (!members) return fail(members.error());
      if ((*members)->is_array()) {
        for (const Json& m : **members) {
          if (auto o = objectOf(m, "members"); !o) return fail(o.error());
          PSMember pm;
          if (!str(m, "name", pm.name, err) || !str(m, "health", pm.health, err)) return fail(err);
          pv.members.push_back(std::move(pm));
        }
      }
      st.vdisks.push_back(std::move(pv));
    }
  }
  if (!list(*doc, "errors", st.errors, err) || !str(*doc, "fatal", st.fatal, err)) return fail(err);
  return st;
}

// A device id as the decimal number it must be.
bool decimalID(std::string_view s) {
  // all_of is true for an empty range, hence the separate check. A sign is refused too, so "-1" is
  // no id.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removing a dot can expose another blank, so both are stripped in one loop: "S64ANS0T. . " is
// clipped to "S64ANS0T. ." and ends as "S64ANS0T".
std::string serialText(std::string_view s) {
  std::string out = clip(s);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

// Takes the bus as a name or as a number in text form. Empty means not known. A value outside the
// table is kept in cleaned lower case, so "Storage Spaces" gives "storage spaces".
std::string busType(std::string_view text) {
  std::string t = norm(text);
  if (t.empty() || t == "0" || t == "unknown") return "";
  for (const char* w : {"1", "6", "9", "10", "scsi", "sas", "iscsi", "fibre channel"})
    if (t == w) return "scsi";
  for (const char* w : {"3", "11", "ata", "sata"})
    if (t == w) return "ata";
  if (t == "7" || t == "usb") return "usb";
  if (t == "8" || t == "raid") return "raid";
  if (t == "17" || t == "nvme") return "nvme";
  return lower(clip(text));
}

std::string health(std::string_view text) {
  std::string t = norm(text);
  if (t == "0" || t == "healthy") return "healthy";
  if (t == "1" || t == "warning") return "warning";
  if (t == "2" || t == "unhealthy") return "unhealthy";
  return "unknown";
}

// An NVMe bus is enough by itself, since such a disk may come with the media "Unspecified".
bool isSSD(std::string_view media, std::string_view bus) {
  std::string m = norm(media);
  if (m == "ssd" || m == "4") return true;
  return busType(bus) == "nvme";
}

// The first matching state wins, so the order of the tests matters: health "Warning" with op
// "Degraded" and "Detached" is "failed", not "degraded".
proto::RAID vdiskRAID(std::string_view name, std::string_view level, std::string_view hs,
                      const std::vector<std::string>& op, const std::vector<PSMember>& members) {
  proto::RAID r;
  r.Name = clip(name);
  if (r.Name.empty()) r.Name = "virtual disk";
  r.Level = lower(clip(level));
  std::string h = health(hs);
  if (h == "unhealthy" || flexHas(op, {"Detached", "Lost Communication", "Error", "Failed"})) {
    r.State = "failed";
  } else if (flexHas(op, {"In Service"})) {
    r.State = "recovering";
  } else if (h == "warning" || flexHas(op, {"Degraded", "No Redundancy", "Incomplete"})) {
    r.State = "degraded";
  } else if (h == "healthy") {
    r.State = "clean";
  } else {
    r.State = "unknown";
  }
  for (size_t i = 0; i < members.size() && i < kMaxMembers; ++i) {
    // A member whose health is warning or unknown counts here only, so Active plus Failed can be
    // less than Devices.
    ++r.Devices;
    std::string mh = health(members[i].health);
    if (mh == "healthy") ++r.Active;
    if (mh == "unhealthy") ++r.Failed;
    r.Members.push_back(clip(members[i].name));
  }
  return r;
}

// Fails on undecodable output and on a fatal text from the script. Entries in the errors list only
// become section errors, and the records that did arrive are still used.
Result<SlowResult> ParseStorage(ByteView output) {
  auto st = decodeStorage(output);
  if (!st) return fail(st.error().wrap(proto::Hint("unreadable")));
  if (!st->fatal.empty()) return fail(clip(st->fatal));

  SlowResult r;
  for (size_t i = 0; i < st->errors.size() && i < kMaxScriptErrs; ++i) {
    const std::string& e = st->errors[i];
    r.errs.push_back(
        proto::SectionErr{e.starts_with("Get-VirtualDisk") ? "raid" : "smart", clip(e)});
  }
  bool scriptErrs = !r.errs.empty();

  std::vector<proto::SMART> smart;
  std::string cerr;
  for (const PSDisk& d : st->disks) {
    // Counts accepted disks, so entries skipped for a bad id use up none of the limit.
    if (smart.size() >= kMaxRecords) break;
    std::string_view id = trimSpace(d.id);
    if (!decimalID(id)) continue;
    proto::SMART s;
    s.Device = "PhysicalDrive" + std::string(id);
    s.Type = busType(d.bus);
    s.Model = clip(d.name);
    s.Serial = serialText(d.serial);
    if (d.size.ok) s.CapacityBytes = d.size.u;
    // Unknown health matches no branch below and leaves Passed unset.
    std::string h = health(d.health);
    if (h == "healthy") {
      s.Passed = true;
    } else if (h == "unhealthy") {
      s.Passed = false;
    } else if (h == "warning") {
      // A warning fails the disk only if a failure is predicted; otherwise it passes, with a note
      // that keeps the warning visible.
      if (flexHas(d.op, {"Predictive Failure"})) {
        s.Passed = false;
      } else {
        s.Passed = true;
        r.notes.push_back(proto::SectionNote{
            "smart", clip(s.Device + ": HealthStatus Warning (" + joinFlex(d.op) + ")")});
      }
    }
    if (d.temp.ok && d.temp.v > 0 && d.temp.v < 150) s.TempC = d.temp.v;
    if (d.wear.ok && d.wear.v <= 100 && isSSD(d.media, d.bus)) s.WearPercentUsed = d.wear.v;
    if (d.poh.ok && d.poh.v > 0) s.PowerOnHours = d.poh.u;
    // One readable counter is enough, and the other then adds 0.
    if (d.rerr.ok || d.werr.ok)
      s.Uncorrectable = (d.rerr.ok ? d.rerr.u : 0) + (d.werr.ok ? d.werr.u : 0);
    if (cerr.empty() && !d.cerr.empty()) cerr = d.cerr;
    smart.push_back(std::move(s));
  }
  // Set even when no disk was accepted, so that collectStorage can tell an empty reading from a
  // failed one.
  r.smart = std::move(smart);
  if (!cerr.empty())
    r.notes.push_back(
        proto::SectionNote{"smart", clip(proto::Hint("counters_unreadable") + ": " + cerr)});
  // A script error already explains an empty list, so the note is left out then.
  if (st->disks.empty() && !scriptErrs)
    r.notes.push_back(proto::SectionNote{"smart", proto::Hint("no_disks")});

  for (size_t i = 0; i < st->vdisks.size() && i < kMaxRecords; ++i) {
    const PSVDisk& v = st->vdisks[i];
    r.raid.push_back(vdiskRAID(v.name, v.level, v.health, v.op, v.members));
  }
  // The full count, not the capped one: 600 virtual disks give 512 records and a count of 600.
  r.vdisks = int64_t(st->vdisks.size());
  return r;
}

// The producer owns its script, section and ps, so it does not depend on the caller's strings. A
// failed run or parse becomes one error under the given section.
SlowProducer storageFn(std::string script, std::string section, PSFunc ps) {
  return [script = std::move(script), section = std::move(section),
          ps = std::move(ps)](const Context& task) {
    Context ctx = task.withTimeout(kStorageLimit);
    SlowResult r;
    auto out = ps(ctx, script);
    if (!out) {
      r.errs.push_back(proto::SectionErr{section, clip(out.error().text())});
      return r;
    }
    auto p = ParseStorage(*out);
    if (!p) {
      r.errs.push_back(proto::SectionErr{section, clip(p.error().text())});
      return r;
    }
    return std::move(*p);
  };
}

namespace {

void addSectionErrs(std::vector<proto::SectionErr>& to, const std::vector<proto::SectionErr>& from,
                    const std::string& sec) {
  for (const auto& e : from)
    if (e.Section == sec) to.push_back(e);
}

}  // namespace

void collectStorage(const SlowSources& src, const Context& ctx, proto::Report& r,
                    const std::function<bool(const std::string&)>& want,
                    const std::vector<proto::DiskIO>& disks, bool havePS) {
  if (!havePS) {
    if (want("smart"))
      r.Notes.push_back(proto::SectionNote{"smart", proto::Hint("missing", {"PowerShell"})});
    return;
  }
  Cache& cache = *src.cache;
  auto raidOf = [&](Duration interval) {
    return cache.slow(ctx, src.clock, "raid", "raid", interval,
                      storageFn(std::string(scripts::raid), "raid", src.ps));
  };
  if (!want("smart")) {
    if (!want("raid")) return;
    auto prev = cache.peek("raid");
    // Without an earlier result that showed virtual disks, the longer-known storage interval
    // constant is used instead of the RAID one.
    SlowResult R = raidOf(prev && prev->vdisks > 0 ? kRaidInterval : kStorageInterval);
    // A placeholder holds no reading yet, so the report is left as it is.
    if (isReadingPlaceholder(R)) return;
    r.RAID = std::move(R.raid);
    addSectionErrs(r.Errors, R.errs, "raid");
    return;
  }

  SlowResult S = cache.slow(ctx, src.clock, "storage", "smart", kStorageInterval,
                            storageFn(std::string(scripts::storage), "smart", src.ps));
  std::vector<proto::RAID> raid = S.raid;
  // Held back from the report so that a separate RAID reading can replace records and errors
  // together.
  std::vector<proto::SectionErr> raidErrs;
  addSectionErrs(raidErrs, S.errs, "raid");
  // The storage result already has RAID records; the extra script runs only when there are virtual
  // disks to follow.
  if (S.vdisks > 0 && want("raid")) {
    SlowResult R = raidOf(kRaidInterval);
    if (!isReadingPlaceholder(R)) {
      raid = std::move(R.raid);
      raidErrs.clear();
      addSectionErrs(raidErrs, R.errs, "raid");
    }
  }
  if (S.smart) {
    r.SMART = *S.smart;
    // The disk reader knows the serial numbers better (the storage cmdlets
    // give some controllers' numbers byte-swapped or padded).
    for (proto::SMART& s : r.SMART) {
      for (const proto::DiskIO& d : disks) {
        // Name has to equal the "PhysicalDrive" form built in ParseStorage. An empty serial does
        // not overwrite the one from the script.
        if (d.Name == s.Device && !d.Serial.empty()) {
          s.Serial = d.Serial;
          break;
        }
      }
    }
  }
  addSectionErrs(r.Errors, S.errs, "smart");
  for (const auto& n : S.notes)
    if (n.Section == "smart") r.Notes.push_back(n);
  if (want("raid")) {
    r.RAID = std::move(raid);
    r.Errors.insert(r.Errors.end(), raidErrs.begin(), raidErrs.end());
  }
}

}  // namespace orv::win
