// The settings and program directories: created with a fixed access list,
// the access list of an existing one reset, links and foreign owners
// refused.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/sys/security.h"

namespace orv::host {

// Access lists, as SDDL texts.
inline constexpr const char* kSddlSettingsInstall = "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr const char* kSddlProgramInstall =
    "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
inline constexpr const char* kSddlSettingsService =
    "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";

// The entries of the settings directory examined before install goes on.
inline const std::vector<std::string> kSettingsEntries{"keys", "hostkey", "connect", "local.d"};

// Decides about an owner SID.
using OwnerTest = std::function<bool(const std::string& sid)>;

// LocalSystem and BUILTIN\Administrators. Where the system keeps no owners
// (Wine: every file belongs to the account that runs it) the account of
// this process counts as well, so that the check means the same there.
bool trustedOwner(const std::string& sid);

// "<path> is owned by <owner>, not by SYSTEM or Administrators - ...";
// recognisable with isForeignOwner.
Error foreignOwnerError(const std::string& path, const std::string& owner);
bool isForeignOwner(const Error& e);

// The entry itself (a link is not followed), nullopt when it is absent.
Result<std::optional<sys::SecHandle>> openEntry(const std::string& path);
// Not a link, and an owner the test accepts.
Error checkEntry(const sys::SecHandle& h, const std::string& path, const OwnerTest& ownerOk);

Error createDirSecure(const std::string& dir, const std::string& sddl);
Error setSecurity(const std::string& dir, const std::string& sddl);

// "DOMAIN\name", the name alone, the SID text when the lookup fails, or
// "unknown" for a missing SID.
std::string accountName(const std::string& sid);

// Install: creates dir with sddl, or takes over an existing one (access list
// reset, the named entries checked for links and owner). A foreign but empty
// directory is replaced.
Error prepareDir(const std::string& dir, const std::string& sddl,
                 const std::vector<std::string>& entries, const OwnerTest& ownerOk);

// Service start: creates a missing settings directory with the service
// access list; an existing one is left as it is.
Error ensureDataDir(const std::string& dir);

// Service start: an existing settings directory must be fit for LocalSystem
// to take its keys and scripts from: a trusted owner, not a link, a
// directory, and write access for nobody but SYSTEM, Administrators and the
// owner. The error says why and that install repairs it.
Error checkServiceDataDir(const std::string& dir);

}  // namespace orv::host
