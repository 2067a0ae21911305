// Installing an update beside the running program file P, and the files
// that carry a new version's trial across restarts:
//   P.old     the previous program file (hard link or copy)
//   P.update  the marker {"from":..,"to":..,"starts":0|1} of an unconfirmed version
//   P.failed  the last version that did not start, refused from then on
// A new version is confirmed after it has run for a while or stopped in an
// orderly way; started a second time unconfirmed, it is rolled back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/orvagent/update/updateheader.h"
#include "internal/orvproto/report.h"

namespace orv::agent {

inline constexpr auto kUpdateTimeout = std::chrono::seconds(600);
inline constexpr auto kProbeTimeout = std::chrono::seconds(15);
inline constexpr auto kConfirmAfter = std::chrono::seconds(60);
inline constexpr auto kRestartPause = std::chrono::milliseconds(500);
inline constexpr size_t kUpdateAnswerLimit = 65536;

std::string oldPath(const std::string& exe);     // P + ".old"
std::string markerPath(const std::string& exe);  // P + ".update"
std::string failedPath(const std::string& exe);  // P + ".failed"

// Receives header.Size bytes from body into a new file beside P, checks its
// digest, keeps the previous file as P.old and renames the new one over P.
// beforeReplace, when set, runs right before the rename (the marker is
// written there, so that no moment exists with the new file and no marker);
// its error ends the update there. On any failure P is untouched and the
// received file is gone.
Error applyUpdate(BufReader& body, const std::string& exe, const proto::UpdateHeader& header,
                  const std::function<Error()>& beforeReplace = {});

// P.old becomes a hard link to P, or a full copy where links are impossible.
Error keepOld(const std::string& exe);
// P.old is renamed over P.
Error restoreOld(const std::string& exe);

Error WriteUpdateMarker(const std::string& exe, const std::string& from, const std::string& to);

struct Marker {
  std::string from, to;
  int64_t starts = 0;
};
struct MarkerRead {
  Marker marker;
  bool decoded = false;  // false: the file is not a marker
};
// A read failure (a missing file included) is the error.
Result<MarkerRead> readMarker(const std::string& path);
// The marker file's content as readMarker judges it.
MarkerRead decodeMarker(ByteView data);

struct UpdateStartResult {
  bool pending = false;   // first start of a new version: confirm it later
  bool restored = false;  // the previous version is back in place: restart into it
  // The previous version should have come back and could not: the marker
  // stays, so that the problem shows and the next start tries again.
  bool rollbackFailed = false;
  Error err;
};
// Once at every start of the agent, before anything else. A first start
// whose marker cannot be advanced could never be counted, so it rolls back
// as a failed start.
UpdateStartResult UpdateStart(const std::string& exe, const std::string& running);

// Puts P.old back over P and remembers the version as failed; removes the
// marker only when it names that version. A failed version that cannot be
// remembered is a warning in log: the rollback itself stands.
Error RollbackUpdate(const std::string& exe, const std::string& failed, const Logger& log);

// The marker as an update found it, and putting it back when that update
// failed: a version still on trial stays on trial, unless it was confirmed
// in the meantime (then the update's own marker just goes).
std::optional<Bytes> saveMarker(const std::string& exe);
void restoreMarker(const std::string& exe, const std::optional<Bytes>& saved);

// Removes the marker of the running version (or an undecodable one). The
// error is the removal's: a marker that stays would roll a good version back.
Error ConfirmUpdate(const std::string& exe, const std::string& running);

// The start test: runs P with the argument "version" and expects the
// version in its output. run executes a program with arguments under a
// time-out and gives its standard output (see ProbeRun).
struct ProbeOutput {
  int exitCode = 0;
  bool killed = false;
  std::string out;
};
using ProbeRun = std::function<Result<ProbeOutput>(
    const std::string& exe, const std::vector<std::string>& args, std::chrono::milliseconds limit)>;
Error probeWith(const ProbeRun& run, const std::string& exe, const std::string& version);
Error probe(const std::string& exe, const std::string& version);

// Test seam: asked before each step of applyUpdate and the file operations;
// an error it returns stands for that step's failure.
namespace detail {
enum class UpdateStep { Create, Write, Sync, Link, KeepOld, Replace, MoveAside, Restore };
using UpdateHook = std::function<Error(UpdateStep, const std::string& path)>;
void setUpdateHook(UpdateHook hook);  // empty removes it
}  // namespace detail

}  // namespace orv::agent
