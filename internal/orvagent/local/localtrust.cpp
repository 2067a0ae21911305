/*
 * Decides whether a local check script may run by judging the owner and access list of the script,
 * its directory and the directories above. checkDir and checkScript resolve links first and pass
 * the real path down, while openScript expects a path already resolved. Objects are examined
 * through the handle they were opened with, so what is judged is what was opened. An empty Error
 * means the object passed, and the first finding ends the check.
 */
#include "internal/orvagent/local/localtrust.h"

#include <cctype>

#include "internal/sys/fs.h"
#include "internal/sys/linkpath.h"

namespace orv::agent {

std::string scriptExt(const std::string& path) {
  auto dot = path.rfind('.');
  // A separator after the last dot means the dot belongs to a folder name, so /d/x.ps1/check has
  // no extension.
  if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos) return "";
  std::string e = path.substr(dot);
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (e == ".ps1" || e == ".bat" || e == ".cmd" || e == ".exe") return e;
  return "";
}

bool trustedSID(const std::string& sid) {
  // Owner Rights stands for whoever owns the object. That is acceptable in an entry because
  // checkSD requires a trusted owner before it reads the list.
  return sid == sys::kSidLocalSystem || sid == sys::kSidAdministrators ||
         sid == sys::kSidTrustedInstaller || sid == sys::kSidOwnerRights;
}

std::string sidName(const std::string& sid) {
  if (auto n = sys::lookupAccount(sid)) return *n;
  return sid;
}

Error checkSD(const sys::Security& sd, uint32_t mask) {
  if (sd.owner.empty()) return Error::make("owner unknown");
  if (!trustedSID(sd.owner))
    return Error::make("owned by " + sidName(sd.owner) + " (not SYSTEM or Administrators)");
  if (sd.daclErr) return sd.daclErr.wrap("access list");
  // A null list grants everyone everything, whereas a list that is present but empty grants
  // nothing and passes the loop below.
  if (sd.nullDacl) return Error::make("no access list - everyone has full access");
  for (size_t i = 0; i < sd.dacl.size(); ++i) {
    const auto& a = sd.dacl[i];
    // Comes before the flag and mask tests, because the fields of an entry that could not be read
    // say nothing about what it grants.
    if (a.err) return a.err.wrap(strf("access list entry %zu", i));
    if (a.flags & sys::kInheritOnlyAce) continue;  // applies to children only
    if ((a.mask & mask) == 0) continue;
    switch (a.type) {
      case 0:  // access allowed
        // Creator Owner is accepted in an entry but not as the owner itself. An entry without a
        // SID goes on to the refusal.
        if (!a.sid.empty() && (trustedSID(a.sid) || a.sid == sys::kSidCreatorOwner)) break;
        return Error::make("writable by " + sidName(a.sid));
      case 4:   // allowed compound
      case 5:   // allowed object
      case 9:   // allowed callback
      case 11:  // allowed callback object
        // Refused whatever the SID, even for LocalSystem, once the entry grants a right in the
        // mask.
        return Error::make(
            strf("access list entry of type %d grants write access - not supported", a.type));
      default:  // denials, audits, labels: they grant nothing
        break;
    }
  }
  return {};
}

Result<sys::SecHandle> openNoFollow(const std::string& path, bool dir, bool forRun) {
  auto mode =
      dir ? sys::OpenMode::Directory : (forRun ? sys::OpenMode::ScriptRun : sys::OpenMode::Examine);
  auto h = sys::openNoFollow(path, mode);
  if (!h) {
    if (h.error().is(sys::errSharingViolation()))
      return fail("file is open for writing by another program");
    return fail(h.error().wrap("open " + path));
  }
  auto attrs = sys::handleAttrs(*h);
  if (!attrs) return fail(attrs.error());
  if (attrs->isReparse) return fail("is a link or reparse point");
  if (dir && !attrs->isDir) return fail("not a directory");
  if (!dir && attrs->isDir) return fail("not a regular file");
  return std::move(*h);
}

Error checkHandle(const sys::SecHandle& h, uint32_t mask) {
  auto sd = sys::handleSecurity(h, true);
  if (!sd) return sd.error().wrap("security info");
  return checkSD(*sd, mask);
}

// Starts at the parent of path and climbs until dirName returns its own argument, as at a root:
// for /a/b it checks /a, then /. The error names the directory that failed.
Error checkAncestors(const std::string& path) {
  std::string dir = sys::dirName(path);
  for (;;) {
    auto h = openNoFollow(dir, true, false);
    Error e = h ? checkHandle(*h, kAncestorMask) : h.error();
    if (e) return e.wrap(dir);
    std::string up = sys::dirName(dir);
    if (up == dir) return {};
    dir = up;
  }
}

Error checkRealDir(const std::string& dir) {
  auto h = openNoFollow(dir, true, false);
  if (!h) return h.error();
  if (Error e = checkHandle(*h, kStrictMask)) return e;
  return checkAncestors(dir);
}

Error checkDir(const std::string& path) {
  auto real = sys::resolveLinks(path);
  if (!real) return real.error();
  return checkRealDir(*real);
}

Result<sys::SecHandle> openScript(const std::string& path) {
  std::string ext = scriptExt(path);
  if (ext.empty()) return fail(kUnsupportedType);
  if ((ext == ".bat" || ext == ".cmd") && path.find_first_of("&|<>^%!\"()") != std::string::npos)
    return fail("path contains characters cmd.exe interprets (&|<>^%!\"())");
  std::string dir = sys::dirName(path);
  if (!dir.empty() && dir != ".") {
    if (Error e = checkRealDir(dir)) return fail(e.wrap(dir));
  }
  auto h = openNoFollow(path, false, true);
  if (!h) return fail(h.error());
  if (Error e = checkHandle(*h, kStrictMask)) return fail(e);
  return std::move(*h);
}

// The handle is dropped on return, so the answer holds for the moment of listing; a run has to go
// through openScript again.
Result<std::string> checkScript(const std::string& path) {
  auto real = sys::resolveLinks(path);
  if (!real) return fail(real.error());
  auto h = openScript(*real);
  if (!h) return fail(h.error());
  return *real;
}

}  // namespace orv::agent
