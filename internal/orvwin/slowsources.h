// The report sections read by PowerShell scripts through the slow-results
// cache: disk health (smart), storage-space RAID state (raid) and pending
// Windows updates (updates).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/orvproto/report.h"
#include "internal/orvwin/cache.h"
#include "internal/orvwin/powershell.h"
#include "internal/orvwin/psjson.h"
#include "internal/sys/clock.h"

namespace orv::win {

// The built-in scripts (the .ps1 files of scripts/, embedded at build time).
namespace scripts {
extern const std::string_view storage;  // physical and virtual disks
extern const std::string_view raid;     // virtual disks only
extern const std::string_view updates;  // pending Windows updates
}  // namespace scripts

// What a slow source needs of the collection that asks for it. Everything
// here is shared, not borrowed: a refresh outlives the collection.
struct SlowSources {
  std::shared_ptr<Cache> cache;
  std::shared_ptr<sys::Clock> clock;
  PSFunc ps;
};

inline constexpr Duration kStorageLimit = std::chrono::seconds(120);
inline constexpr Duration kUpdatesLimit = std::chrono::seconds(600);
inline constexpr Duration kStorageInterval = std::chrono::seconds(1800);
inline constexpr Duration kRaidInterval = std::chrono::seconds(300);
inline constexpr Duration kUpdatesInterval = std::chrono::seconds(3600);
inline constexpr uint64_t kMaxPending = 1000000;

// Storage
std::string busType(std::string_view text);
std::string health(std::string_view text);
bool isSSD(std::string_view media, std::string_view bus);
struct PSMember {
  std::string name, health;
};
proto::RAID vdiskRAID(std::string_view name, std::string_view level, std::string_view health,
                      const std::vector<std::string>& op, const std::vector<PSMember>& members);
Result<SlowResult> ParseStorage(ByteView output);
// The producer of a storage cache entry: script through ps, errors under
// section.
SlowProducer storageFn(std::string script, std::string section, PSFunc ps);
// Fills smart and raid (with their errors and notes) into the report.
void collectStorage(const SlowSources& src, const Context& ctx, proto::Report& r,
                    const std::function<bool(const std::string&)>& want,
                    const std::vector<proto::DiskIO>& disks, bool havePS);

// Updates
struct ParsedUpdates {
  proto::Updates updates;
  bool reboot = false;
};
Result<ParsedUpdates> ParseUpdates(ByteView output, std::chrono::system_clock::time_point at);
// The producer of the updates cache entry.
SlowProducer collectUpdates(PSFunc ps, std::shared_ptr<sys::Clock> clock);

}  // namespace orv::win
