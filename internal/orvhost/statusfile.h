// The status file beside the program file: the service publishes whether it
// runs, since when, when a node last asked and the newest announced version,
// for the tray in each user's session.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/orvagent/server/status.h"
#include "internal/sys/clock.h"

namespace orv::agent {
class Server;
}

namespace orv::host {

// Larger files are not status files.
inline constexpr size_t kStatusMaxBytes = 64 * 1024;

// The program file's directory joined with "status.json".
std::string statusPath(const std::string& exe);

// The record when the file could be read, is one flat JSON object of the
// known members with their types, and "version" is not empty; nullopt
// otherwise (missing, too large, truncated, binary or hostile files alike).
std::optional<agent::Status> readStatus(const std::string& path);
// The file's content as readStatus judges it.
std::optional<agent::Status> parseStatus(std::string_view text);

// Replaces the file whole: readers see the old or the new content.
Error writeStatus(const std::string& path, const agent::Status& s);

// What the status task reads from and tells the server; the clock and
// intervals can be replaced by tests.
struct StatusSource {
  std::function<agent::Status()> status;
  std::function<void(const std::string& version, int64_t whenUnix)> setLatest;
  std::function<int64_t()> pid;
};
struct StatusTiming {
  std::shared_ptr<sys::Clock> clock;  // null: the system clock
  Duration round = std::chrono::seconds(5);
  Duration rewrite = std::chrono::seconds(60);
};

// Restores "latest" from the file (or from the record the last orderly
// stop kept as status.json.last), writes a round now and every 5 s until tok
// ends, then moves the file aside to status.json.last.
void statusLoop(const Context& tok, agent::Server& server, const std::string& exe,
                const Logger& log);
void statusLoopWith(const Context& tok, const StatusSource& src, const std::string& path,
                    const Logger& log, const StatusTiming& timing);

}  // namespace orv::host
