#include "internal/orvhost/securedir.h"

#include "internal/sys/fs.h"

namespace orv::host {

namespace {

const Error& errForeignOwner() {
  static const Error e = Error::make("foreign owner");
  return e;
}

std::string linkText(const std::string& path) {
  return path + " is a link (symlink or junction) - remove it and run install again";
}

// Every right that lets its holder change the directory, what is in it, its
// owner or its access list.
constexpr uint32_t kWriteMask = 0x500D0046;

// Entries of a service settings directory that may grant write access.
bool mayWrite(const std::string& sid, const std::string& owner) {
  if (sid == sys::kSidLocalSystem || sid == sys::kSidAdministrators) return true;
  // These stand for the owner, who is trusted by now.
  if (sid == sys::kSidOwnerRights || sid == sys::kSidCreatorOwner) return true;
  return sid == owner;
}

}  // namespace

bool trustedOwner(const std::string& sid) {
  if (sid.empty()) return false;
  if (sid == sys::kSidLocalSystem || sid == sys::kSidAdministrators) return true;
  if (!sys::ownersKept()) {
    auto me = sys::processUserSid();
    return me && *me == sid;
  }
  return false;
}

Error foreignOwnerError(const std::string& path, const std::string& owner) {
  return errForeignOwner().wrapAs(
      path + " is owned by " + owner +
      ", not by SYSTEM or Administrators - someone else may have put "
      "keys there; check its contents, delete it and run install again");
}

bool isForeignOwner(const Error& e) { return e && e.is(errForeignOwner()); }

Result<std::optional<sys::SecHandle>> openEntry(const std::string& path) {
  auto h = sys::openNoFollow(path, sys::OpenMode::Examine);
  if (!h) {
    if (sys::isNotExist(h.error())) return std::optional<sys::SecHandle>();
    return fail(h.error().wrap(path));
  }
  return std::optional<sys::SecHandle>(std::move(*h));
}

Error checkEntry(const sys::SecHandle& h, const std::string& path, const OwnerTest& ownerOk) {
  auto a = sys::handleAttrs(h);
  if (!a) return a.error().wrap(path);
  if (a->isReparse) return Error::make(linkText(path));
  auto s = sys::handleSecurity(h, false);
  if (!s) return s.error().wrap(path + ": security info");
  if (!s->owner.empty() && ownerOk(s->owner)) return {};
  return foreignOwnerError(path, accountName(s->owner));
}

Error createDirSecure(const std::string& dir, const std::string& sddl) {
  return sys::createDirSddl(dir, sddl);
}

Error setSecurity(const std::string& dir, const std::string& sddl) {
  return sys::setSecuritySddl(dir, sddl);
}

std::string accountName(const std::string& sid) {
  if (sid.empty()) return "unknown";
  if (auto n = sys::lookupAccount(sid)) return *n;
  return sid;
}

namespace {

// Creates dir (its parents with ordinary permissions) with its access list.
Error createFresh(const std::string& dir, const std::string& sddl, bool parents) {
  if (parents) {
    std::string parent = sys::dirName(dir);
    if (Error e = sys::mkdirAll(parent, 0755)) return e;
  }
  if (Error e = createDirSecure(dir, sddl)) {
    if (e.is(sys::errAlreadyExists()))
      return Error::make(dir + " was created by someone else in the meantime - run install again");
    return e.wrap(dir);
  }
  return {};
}

}  // namespace

Error prepareDir(const std::string& dir, const std::string& sddl,
                 const std::vector<std::string>& entries, const OwnerTest& ownerOk) {
  auto h = openEntry(dir);
  if (!h) return h.error();
  if (!*h) return createFresh(dir, sddl, true);
  if (Error e = checkEntry(**h, dir, ownerOk)) {
    if (!isForeignOwner(e)) return e;
    (*h)->close();
    // Only an empty directory goes; one with contents is the
    // administrator's to look at.
    if (sys::removeDir(dir)) return e;
    return createFresh(dir, sddl, false);
  }
  auto a = sys::handleAttrs(**h);
  if (!a) return a.error().wrap(dir);
  (*h)->close();
  if (!a->isDir) return Error::make(dir + " is not a directory - remove it and run install again");
  if (Error e = setSecurity(dir, sddl)) return e.wrap(dir);
  for (const auto& name : entries) {
    std::string p = sys::joinPath(dir, name);
    auto eh = openEntry(p);
    if (!eh) return eh.error();
    if (!*eh) continue;
    if (Error e = checkEntry(**eh, p, ownerOk)) return e;
  }
  return {};
}

Error ensureDataDir(const std::string& dir) {
  auto st = sys::statNoFollow(dir);
  if (st && st->exists) return {};
  if (Error e = sys::mkdirAll(sys::dirName(dir), 0755)) return e;
  if (Error e = createDirSecure(dir, kSddlSettingsService)) {
    if (e.is(sys::errAlreadyExists())) return {};
    return e.wrap(dir);
  }
  return {};
}

Error checkServiceDataDir(const std::string& dir) {
  auto fix = [&](const std::string& why) {
    return Error::make("settings directory " + dir + " is not safe for the service: " + why +
                       " - run install to secure it");
  };
  auto h = sys::openNoFollow(dir, sys::OpenMode::Examine);
  if (!h) return fix(h.error().text());
  auto a = sys::handleAttrs(*h);
  if (!a) return fix(a.error().text());
  if (a->isReparse) return fix("it is a link (symlink or junction)");
  if (!a->isDir) return fix("it is not a directory");
  auto s = sys::handleSecurity(*h, true);
  if (!s) return fix("security info: " + s.error().text());
  if (!trustedOwner(s->owner)) return fix("owned by " + accountName(s->owner));
  if (s->daclErr) return fix("access list: " + s->daclErr.text());
  if (s->nullDacl) return fix("no access list - everyone has full access");
  for (const auto& e : s->dacl) {
    if (e.err) return fix("access list: " + e.err.text());
    if ((e.flags & sys::kInheritOnlyAce) || !(e.mask & kWriteMask)) continue;
    if (e.type == 0) {
      if (!mayWrite(e.sid, s->owner)) return fix("writable by " + accountName(e.sid));
    } else if (e.type == 4 || e.type == 5 || e.type == 9 || e.type == 11) {
      return fix(strf("access list entry of type %d grants write access", int(e.type)));
    }
  }
  return {};
}

}  // namespace orv::host
