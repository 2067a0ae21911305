// Owners and access lists of files and directories, examined on a handle
// opened without following links, and directories created with an access
// list in one step.
//
// Security identifiers travel as their string form ("S-1-5-18"); an empty
// text is a missing identifier. On the host build the owner is the POSIX
// uid: uid 0 is LocalSystem ("S-1-5-18"), gid 0 is BUILTIN\Administrators
// ("S-1-5-32-544"), other users and groups are "S-1-22-1-<uid>" and
// "S-1-22-2-<gid>", the other-users bits are Everyone ("S-1-1-0"). The mode
// bits become access-allowed entries (owner, group, Everyone), and a
// symbolic link is a reparse point.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace orv::sys {

// Well-known identifiers.
inline constexpr const char* kSidLocalSystem = "S-1-5-18";
inline constexpr const char* kSidAdministrators = "S-1-5-32-544";
inline constexpr const char* kSidUsers = "S-1-5-32-545";
inline constexpr const char* kSidEveryone = "S-1-1-0";
inline constexpr const char* kSidCreatorOwner = "S-1-3-0";
inline constexpr const char* kSidOwnerRights = "S-1-3-4";
inline constexpr const char* kSidTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Causes with an identity (test with err.is(...)); the text is the system's.
const Error& errAlreadyExists();     // ERROR_ALREADY_EXISTS, EEXIST
const Error& errSharingViolation();  // ERROR_SHARING_VIOLATION
const Error& errObjectNotFound();    // ERROR_OBJECT_NOT_FOUND (no access list in an SDDL)
// errNotExist() of fs.h marks ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND.

// Access rights (Windows values).
inline constexpr uint32_t kFileAllAccess = 0x1F01FF;
inline constexpr uint32_t kInheritOnlyAce = 0x08;

// An object opened without following links; closed when destroyed.
class SecHandle {
 public:
  SecHandle() = default;
  ~SecHandle();
  SecHandle(SecHandle&& o) noexcept;
  SecHandle& operator=(SecHandle&& o) noexcept;
  SecHandle(const SecHandle&) = delete;
  SecHandle& operator=(const SecHandle&) = delete;

  bool valid() const;
  void close();
  // The HANDLE (Windows) or file descriptor (POSIX), still owned by this.
  intptr_t native() const { return h_; }
  // The path it was opened with.
  const std::string& path() const { return path_; }

  static SecHandle adopt(intptr_t h, std::string path);

 private:
  intptr_t h_ = -1;
  std::string path_;
};

// How openNoFollow opens (CreateFileW with OPEN_EXISTING and
// FILE_FLAG_OPEN_REPARSE_POINT in every case):
//  Examine: READ_CONTROL | FILE_READ_ATTRIBUTES, share read, backup semantics
//           (files and directories).
//  Directory: READ_CONTROL | FILE_READ_ATTRIBUTES, share read/write/delete,
//           backup semantics.
//  ScriptRun: GENERIC_READ | READ_CONTROL | FILE_READ_ATTRIBUTES, share read
//           only: fails with errSharingViolation while someone writes it, and
//           nobody can open it for writing while it is held.
enum class OpenMode { Examine, Directory, ScriptRun };

// The error text is the system's own (no path); a missing entry carries
// errNotExist(), a sharing violation errSharingViolation().
Result<SecHandle> openNoFollow(const std::string& path, OpenMode mode);

// GetFileInformationByHandle's attributes.
struct HandleAttrs {
  bool isDir = false;
  bool isReparse = false;  // a symbolic link, junction or other reparse point
};
Result<HandleAttrs> handleAttrs(const SecHandle& h);

struct AccessEntry {
  uint8_t type = 0;  // 0 allowed, 1 denied, 4..11 the other Windows kinds
  uint8_t flags = 0;
  uint32_t mask = 0;
  std::string sid;  // empty when the entry has none
  Error err;        // the entry could not be read
};

// Owner and access list of an open object (GetSecurityInfo, file object).
struct Security {
  std::string owner;      // empty when there is none
  Error daclErr;          // the access list could not be read (or there is none:
                          // errObjectNotFound())
  bool nullDacl = false;  // present but null: everyone has full access
  bool isProtected = false;
  std::vector<AccessEntry> dacl;
};
// withDacl false asks for the owner only.
Result<Security> handleSecurity(const SecHandle& h, bool withDacl);

// A directory created with the security descriptor an SDDL text describes,
// in one step (never visible without it). The parent must exist.
// EEXIST/ERROR_ALREADY_EXISTS carry errAlreadyExists().
// Host build: mode 0755 when the SDDL grants BUILTIN\Users access, else 0700;
// the owner is the creating account.
Error createDirSddl(const std::string& path, const std::string& sddl);

// Applies an SDDL's access list (protected, nothing inherited) and, when it
// names one, its owner to an existing object (SetNamedSecurityInfoW). An SDDL
// without access list fails with errObjectNotFound().
// Host build: the mode as for createDirSddl; an owner is not changed.
Error setSecuritySddl(const std::string& path, const std::string& sddl);

// Removes an empty directory (RemoveDirectoryW, rmdir).
Error removeDir(const std::string& path);

// The account's readable name: "DOMAIN\name" or the name alone when the
// domain is empty; nullopt when the lookup fails.
std::optional<std::string> lookupAccount(const std::string& sid);

// The account this process runs as (the token's user).
Result<std::string> processUserSid();

// Whether the token of this process is elevated (an administrator's full
// token; on the host build: euid 0), unless pretendNotElevated was called.
bool isElevated();

// Whether the file system keeps the owners it is given. Wine does not: it
// answers every owner with the account that runs it, whatever was set.
bool ownersKept();

namespace detail {
// Test seam of handleSecurity: asked with the path a handle was opened with
// and the owner found; what it returns stands for the owner.
using OwnerHook = std::function<std::string(const std::string& path, const std::string& owner)>;
void setOwnerHook(OwnerHook hook);  // empty removes it
std::string applyOwnerHook(const std::string& path, const std::string& owner);

// Test seam of isElevated: from now on it answers false, so that the
// refusals can be tested where elevation cannot be taken away. Only test
// variants of the program call it.
void pretendNotElevated();
// What the token says (isElevated without the seam).
bool tokenElevated();
}  // namespace detail

}  // namespace orv::sys
