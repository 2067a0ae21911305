#include "internal/orvagent/update/update.h"

#include <gcrypt.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/orvagent/update/semver.h"
#include "internal/orvproto/json.h"
#include "internal/sys/child.h"
#include "internal/sys/fs.h"
#include "internal/sys/outfile.h"

namespace orv::agent {

namespace detail {
namespace {
std::mutex& hookMu() {
  static std::mutex m;
  return m;
}
UpdateHook& hookFn() {
  static UpdateHook h;
  return h;
}
}  // namespace

void setUpdateHook(UpdateHook hook) {
  std::lock_guard lk(hookMu());
  hookFn() = std::move(hook);
}
}  // namespace detail

namespace {

using detail::UpdateStep;

Error hook(UpdateStep step, const std::string& path) {
  detail::UpdateHook h;
  {
    std::lock_guard lk(detail::hookMu());
    h = detail::hookFn();
  }
  return h ? h(step, path) : Error();
}

// Serialises every reader and writer of the marker within the process.
std::mutex& markerMu() {
  static std::mutex m;
  return m;
}

// A name in P's directory that no other file has: "." + base + "." + tag + "-" + number.
std::string scratchName(const std::string& exe, const char* tag) {
  return sys::joinPath(sys::dirName(exe), "." + sys::baseName(exe) + "." + tag + "-" +
                                              std::to_string(uint32_t(randomU64())));
}

// Renames from over to. Windows refuses to replace a program file that is
// running, but lets it be renamed: then the running file moves aside first
// and gets its name back if the second rename fails too. The moved file is
// removed when it can be (a running one only at a later start).
Error replaceFile(const std::string& from, const std::string& to) {
  Error first = hook(UpdateStep::Replace, to);
  if (!first) first = sys::renameFile(from, to);
  if (!first) return {};
  auto src = sys::statNoFollow(from);
  auto dst = sys::statNoFollow(to);
  if (!src || !src->exists || !dst || !dst->exists) return first;
  std::string aside = scratchName(to, "prev");
  Error e = hook(UpdateStep::MoveAside, to);
  if (!e) e = sys::renameFile(to, aside);
  if (e) return first;
  if (Error e2 = sys::renameFile(from, to)) {
    (void)sys::renameFile(aside, to);
    return e2;
  }
  (void)sys::removeFile(aside);
  return {};
}

class Sha256 {
 public:
  Sha256() {
    cryptoInit();
    gcry_md_open(&h_, GCRY_MD_SHA256, 0);
  }
  ~Sha256() { gcry_md_close(h_); }
  void write(ByteView b) { gcry_md_write(h_, b.data(), b.size()); }
  std::string hex() {
    const unsigned char* d = gcry_md_read(h_, GCRY_MD_SHA256);
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; ++i) {
      s += digits[d[i] >> 4];
      s += digits[d[i] & 15];
    }
    return s;
  }

 private:
  gcry_md_hd_t h_ = nullptr;
};

Error removeLeftovers(const std::string& exe);

Error removeMarkerLocked(const std::string& exe) {
  Error e = sys::removeFile(markerPath(exe));
  if (e && !sys::isNotExist(e)) return e;
  return {};
}

}  // namespace

std::string oldPath(const std::string& exe) { return exe + ".old"; }
std::string markerPath(const std::string& exe) { return exe + ".update"; }
std::string failedPath(const std::string& exe) { return exe + ".failed"; }

// --- installing ---

Error keepOld(const std::string& exe) {
  const std::string old = oldPath(exe);
  if (Error e = sys::removeFile(old); e && !sys::isNotExist(e)) return e;
  Error le = hook(UpdateStep::Link, old);
  if (!le) le = sys::hardLink(exe, old);
  if (!le) return {};
  auto data = sys::readFile(exe);
  if (!data) return data.error();
  return sys::writeFileAtomic(old, *data, 0755);
}

Error restoreOld(const std::string& exe) {
  if (Error e = hook(UpdateStep::Restore, exe)) return e;
  return replaceFile(oldPath(exe), exe);
}

Error applyUpdate(BufReader& body, const std::string& exe, const proto::UpdateHeader& h,
                  const std::function<Error()>& beforeReplace) {
  if (auto f = sys::readFile(failedPath(exe), 4096); f && sameVersion(asText(*f), h.Version))
    return Error::make(
        strf("version %s did not start on this host before - refused", h.Version.c_str()));

  Result<sys::OutFile> created = fail("no name");
  for (int tries = 0; tries < 5; ++tries) {
    std::string name = scratchName(exe, "new");
    if (Error e = hook(UpdateStep::Create, name)) return e.wrap("temporary file");
    created = sys::OutFile::create(name);
    if (created) break;
    auto st = sys::statNoFollow(name);
    if (!st || !st->exists) break;  // not a name clash: give up
  }
  if (!created) return created.error().wrap("temporary file");
  sys::OutFile out = std::move(*created);
  const std::string tmp = out.path();
  auto abandon = [&](Error e) {
    (void)out.close();
    (void)sys::removeFile(tmp);
    return e;
  };

  Sha256 md;
  Bytes buf(64 * 1024);
  int64_t got = 0;
  while (got < h.Size) {
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), h.Size - got));
    auto n = body.read(std::span<uint8_t>(buf.data(), want));
    if (!n) return abandon(n.error().wrap("receive"));
    if (*n == 0)
      return abandon(Error::make(
          strf("file incomplete (%lld of %lld bytes)", (long long)got, (long long)h.Size)));
    ByteView piece(buf.data(), *n);
    Error we = hook(UpdateStep::Write, tmp);
    if (!we) we = out.write(piece);
    if (we) return abandon(we.wrap("receive"));
    md.write(piece);
    got += int64_t(*n);
  }
  if (md.hex() != h.SHA256) return abandon(Error::make("sha256 does not match"));
  if (Error e = out.setMode(0755)) return abandon(e);
  Error se = hook(UpdateStep::Sync, tmp);
  if (!se) se = out.sync();
  if (se) return abandon(se);
  if (Error e = out.close()) return abandon(e);

  Error ke = hook(UpdateStep::KeepOld, exe);
  if (!ke) ke = keepOld(exe);
  if (ke) return abandon(ke.wrap("keep previous version"));
  if (beforeReplace) {
    if (Error e = beforeReplace()) {
      // P was not touched: the copy kept of it goes too.
      (void)sys::removeFile(oldPath(exe));
      return abandon(e);
    }
  }
  if (Error e = replaceFile(tmp, exe)) return abandon(e.wrap("replace"));
  return {};
}

// --- the marker ---

Error WriteUpdateMarker(const std::string& exe, const std::string& from, const std::string& to) {
  proto::JsonWriter w;
  w.beginObject();
  w.member("from", from);
  w.member("to", to);
  w.memberInt("starts", 0);
  w.endObject();
  auto text = w.finish();
  if (!text) return text.error();
  std::lock_guard lk(markerMu());
  return sys::writeFileAtomic(markerPath(exe), asBytes(*text), 0600);
}

MarkerRead decodeMarker(ByteView data) {
  using json = nlohmann::json;
  json doc = json::parse(asText(data), nullptr, false);
  MarkerRead r;
  if (doc.is_discarded() || !doc.is_object()) return r;
  auto text = [&](const char* k, std::string& out) {
    auto it = doc.find(k);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("from", r.marker.from) || !text("to", r.marker.to)) return r;
  if (auto it = doc.find("starts"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) return r;
    r.marker.starts = it->get<int64_t>();
  }
  r.decoded = true;
  return r;
}

namespace {

// The rollback; unrecorded gets why the failed version was not written down.
Error rollback(const std::string& exe, const std::string& failed, Error& unrecorded) {
  // A failed restore keeps the marker: the new version stays on trial and
  // the next start tries again, instead of it passing for a good start.
  if (Error e = restoreOld(exe)) return e.wrap("restore previous version");
  // Without the record a node may offer the same version again; the
  // previous file is back all the same.
  if (Error we = sys::writeFileAtomic(failedPath(exe), asBytes(failed + "\n"), 0600))
    unrecorded = we;
  std::lock_guard lk(markerMu());
  // Only the failed version's own marker goes; one of a version still on
  // trial (an update that arrived during its first minute) stays.
  auto r = readMarker(markerPath(exe));
  if (r && (!r->decoded || sameVersion(r->marker.to, failed))) (void)removeMarkerLocked(exe);
  return {};
}

}  // namespace

Result<MarkerRead> readMarker(const std::string& path) {
  auto data = sys::readFile(path, 64 * 1024);
  if (!data) {
    if (data.error().is(sys::errFileTooLarge())) return MarkerRead{};
    return fail(data.error());
  }
  return decodeMarker(*data);
}

UpdateStartResult UpdateStart(const std::string& exe, const std::string& running) {
  (void)removeLeftovers(exe);
  UpdateStartResult res;
  Error advanceErr;
  {
    std::lock_guard lk(markerMu());
    auto r = readMarker(markerPath(exe));
    if (!r) {
      if (!sys::isNotExist(r.error())) res.err = r.error();
      return res;
    }
    if (!r->decoded || !sameVersion(r->marker.to, running)) {
      res.err = removeMarkerLocked(exe);
      return res;
    }
    if (r->marker.starts == 0) {
      proto::JsonWriter w;
      w.beginObject();
      w.member("from", r->marker.from);
      w.member("to", r->marker.to);
      w.memberInt("starts", 1);
      w.endObject();
      auto text = w.finish();
      Error we = text ? sys::writeFileAtomic(markerPath(exe), asBytes(*text), 0600) : text.error();
      if (!we) {
        res.pending = true;
        return res;
      }
      // A start that cannot be counted would count as the first one again
      // after every crash: the trial ends here as failed.
      advanceErr = we.wrap("update marker not advanced");
    }
  }
  // Started before and never confirmed (or not countable): the previous
  // file comes back.
  Error unrecorded;
  Error e = rollback(exe, running, unrecorded);
  res.restored = !e;
  res.rollbackFailed = bool(e);
  res.err = e ? (advanceErr ? e.wrap(advanceErr.text()) : e) : advanceErr;
  // The start's caller logs what err holds.
  if (!e && unrecorded) {
    Error note = unrecorded.wrap("failed version not recorded");
    res.err = advanceErr ? note.wrap(advanceErr.text()) : note;
  }
  return res;
}

Error RollbackUpdate(const std::string& exe, const std::string& failed, const Logger& log) {
  Error unrecorded;
  Error e = rollback(exe, failed, unrecorded);
  if (unrecorded)
    log.warn("orvik-agent: failed version not recorded",
             {{"file", failedPath(exe)}, {"err", unrecorded}});
  return e;
}

namespace {
// The version this process confirmed, per program file (under the marker mutex).
std::map<std::string, std::string>& confirmedHere() {
  static std::map<std::string, std::string> v;
  return v;
}
}  // namespace

std::optional<Bytes> saveMarker(const std::string& exe) {
  std::lock_guard lk(markerMu());
  auto m = sys::readFile(markerPath(exe), 64 * 1024);
  if (!m) return std::nullopt;
  return std::move(*m);
}

void restoreMarker(const std::string& exe, const std::optional<Bytes>& saved) {
  std::lock_guard lk(markerMu());
  if (saved) {
    MarkerRead r = decodeMarker(*saved);
    auto it = confirmedHere().find(exe);
    bool confirmed =
        r.decoded && it != confirmedHere().end() && sameVersion(r.marker.to, it->second);
    if (!confirmed) {
      (void)sys::writeFileAtomic(markerPath(exe), *saved, 0600);
      return;
    }
  }
  (void)removeMarkerLocked(exe);
}

Error ConfirmUpdate(const std::string& exe, const std::string& running) {
  std::lock_guard lk(markerMu());
  confirmedHere()[exe] = running;
  auto r = readMarker(markerPath(exe));
  if (!r) return {};
  if (!r->decoded || sameVersion(r->marker.to, running)) return removeMarkerLocked(exe);
  return {};
}

// --- the start test ---

namespace {

std::string stripV(std::string_view s) {
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return std::string(s);
}

// Received files left by an update that did not end (killed), and running
// files moved aside on Windows, once their process has gone. A file still
// being received is younger than the longest update.
Error removeLeftovers(const std::string& exe) {
  auto names = sys::listDir(sys::dirName(exe));
  if (!names) return names.error();
  const std::string base = "." + sys::baseName(exe);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const int64_t stale =
      std::chrono::duration_cast<std::chrono::seconds>(kUpdateTimeout).count() * 2;
  for (const std::string& n : *names) {
    std::string path = sys::joinPath(sys::dirName(exe), n);
    if (n.rfind(base + ".prev-", 0) == 0) {
      (void)sys::removeFile(path);
    } else if (n.rfind(base + ".new-", 0) == 0) {
      auto st = sys::statNoFollow(path);
      if (st && st->isRegular && now - st->mtimeUnix > stale) (void)sys::removeFile(path);
    }
  }
  return {};
}

}  // namespace

Error probeWith(const ProbeRun& run, const std::string& exe, const std::string& version) {
  auto r =
      run(exe, {"version"}, std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout));
  if (!r) return r.error();
  if (r->killed)
    return Error::make(
        strf("no answer within %lld seconds",
             (long long)std::chrono::duration_cast<std::chrono::seconds>(kProbeTimeout).count()));
  if (r->exitCode != 0) return Error::make(strf("exit status %d", r->exitCode));
  auto fields = spaceFields(r->out);
  if (fields.size() >= 2 && stripV(fields[1]) == stripV(version)) return {};
  std::string_view out = trimSpace(r->out);
  return Error::make(strf("reports %s instead of version %s", quote(out).c_str(), version.c_str()));
}

Error probe(const std::string& exe, const std::string& version) {
  auto run = [](const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds limit) -> Result<ProbeOutput> {
    sys::ChildSpec spec;
    spec.program = program;
    spec.args = args;
    spec.stdoutMode = sys::ChildOut::Capture;
    spec.stderrMode = sys::ChildOut::Discard;
    sys::ChildResult r = sys::runChild(Context::background().withTimeout(limit), spec);
    if (r.err && !r.killed) return fail(r.err);
    return ProbeOutput{int(r.exitCode), r.killed, std::string(asText(r.out))};
  };
  return probeWith(run, exe, version);
}

}  // namespace orv::agent
