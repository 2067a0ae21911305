// The Linux texts the host platform reads (/proc/stat, /proc/meminfo,
// /proc/swaps, /proc/self/mounts, /proc/diskstats), parsed into the Windows
// shapes the readers expect. Kept apart from the file reads so that each
// parser can be tested and fuzzed on its own.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/orvwin/platform.h"

namespace orv::win {

// The first "cpu" line as GetSystemTimes' three sums; nullopt when the text
// does not start with it.
std::optional<SystemTimes> parseProcStat(std::string_view text);

// MemTotal and MemAvailable as a MEMORYSTATUSEX.
Bytes parseMeminfo(std::string_view text);

// The swap areas as SYSTEM_PAGEFILE_INFORMATION records, at most bufSize
// bytes of them.
SysInfoResult parseSwaps(std::string_view text, size_t bufSize);

// "\040" style escapes of /proc/self/mounts.
std::string unescapeMount(std::string_view s);

// The fixed volumes as drive letters: "/" is C:, the other block-device
// mounts D:, E:, ... in mount order (each mount point once, loop devices
// left out, nothing past Z:).
struct MountedVolume {
  std::string mount, type;
  bool ro = false;
};
std::map<char, MountedVolume> driveTable(std::string_view mounts);

// The device's line of /proc/diskstats as a DISK_PERFORMANCE, its idle time
// counted from the uptime; nullopt when the device has no line.
std::optional<Bytes> parseDiskstats(std::string_view stats, std::string_view dev, double uptimeSec);

// A file's text as a decimal that is not negative; dflt when it is absent,
// empty or not such a number.
uint64_t decimalOr(const std::optional<std::string>& text, uint64_t dflt);

// One interface of /sys/class/net as the Windows table gives it (all but
// its name): hasDevice tells whether it has a "device" entry (hardware);
// read(file) is the first line of that interface's file (such as "mtu" or
// "statistics/rx_bytes"), nullopt when it is absent.
IfRow ifRowFromSysfs(bool hasDevice,
                     const std::function<std::optional<std::string>(const std::string&)>& read);

}  // namespace orv::win
