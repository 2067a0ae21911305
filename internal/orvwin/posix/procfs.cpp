/*
 * Turns the text of Linux /proc and /sys entries into the numbers and byte records of the matching
 * Windows calls. The functions work on their arguments alone and keep no state, so they can run in
 * any order and on several threads. ifRowFromSysfs gets its texts through a callback and passes
 * the decimal ones through decimalOr. Missing figures mostly become zero; only parseProcStat and
 * parseDiskstats answer nullopt, when their line is not found.
 */
#include "internal/orvwin/posix/procfs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <sstream>
#include <vector>

#include "internal/orvwin/layouts.h"

namespace orv::win {

std::optional<SystemTimes> parseProcStat(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string label;
  uint64_t v[8] = {};
  in >> label;
  if (label != "cpu") return std::nullopt;
  // Fields that an old kernel does not print end up as 0, so a short line still gives usable sums.
  for (auto& x : v) in >> x;
  // Ticks of 1/100 s into 100-nanosecond units.
  constexpr uint64_t k = 100000;
  SystemTimes t;
  t.user = (v[0] + v[1]) * k;
  t.idle = (v[3] + v[4]) * k;
  // Windows counts idle time within kernel time, so it is added here. With system 50, idle 800 and
  // iowait 50 ticks, idle is 85000000 and kernel 90000000; a reader gets the busy part by
  // subtracting.
  t.kernel = (v[2] + v[5] + v[6]) * k + t.idle;
  return t;
}

Bytes parseMeminfo(std::string_view text) {
  uint64_t total = 0, avail = 0;
  std::istringstream in{std::string(text)};
  std::string key;
  uint64_t kb;
  std::string unit;
  while (in >> key >> kb) {
    // Dropping the rest of the line also copes with lines that have no unit, such as the huge page
    // counts.
    std::getline(in, unit);
    if (key == "MemTotal:") total = kb * 1024;
    if (key == "MemAvailable:") avail = kb * 1024;
  }
  return memoryStatusBytes(total, avail);
}

SysInfoResult parseSwaps(std::string_view text, size_t bufSize) {
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // header
  SysInfoResult r;
  constexpr size_t kRec = 24;
  size_t last = SIZE_MAX;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string name, type;
    uint64_t sizeKb = 0, usedKb = 0;
    if (!(ls >> name >> type >> sizeKb >> usedKb)) continue;
    // Only whole records are written; areas that no longer fit are left out, and returned then
    // gives the size actually written.
    if (r.buf.size() + kRec > bufSize) break;
    // Each record starts with the distance to the next one, known only once that one exists. Two
    // areas give 24 in the first record and 0, the end mark, in the second.
    if (last != SIZE_MAX) put32(r.buf, last, kRec);
    last = r.buf.size();
    r.buf.resize(r.buf.size() + kRec, 0);
    // KiB become pages of 4 KiB, so 8192 KiB is 2048 pages; larger counts than the 32-bit field
    // holds are capped.
    put32(r.buf, last + 4, uint32_t(std::min<uint64_t>(sizeKb / 4, UINT32_MAX)));
    put32(r.buf, last + 8, uint32_t(std::min<uint64_t>(usedKb / 4, UINT32_MAX)));
  }
  r.returned = uint32_t(r.buf.size());
  return r;
}

std::string unescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit((unsigned char)s[i + 1]) &&
        std::isdigit((unsigned char)s[i + 2]) && std::isdigit((unsigned char)s[i + 3])) {
      // Three octal digits make one byte: \040 is 0 * 64 + 4 * 8 + 0 = 32, a space.
      out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<char, MountedVolume> driveTable(std::string_view mounts) {
  std::map<char, MountedVolume> table;
  std::vector<std::string> seen;
  std::istringstream in{std::string(mounts)};
  std::string line;
  char next = 'D';
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string dev, mnt, type, opts;
    if (!(ls >> dev >> mnt >> type >> opts)) continue;
    mnt = unescapeMount(mnt);
    // The added commas make this match a whole option, so "errors=remount-ro" does not count as
    // read-only.
    bool ro = ("," + opts + ",").find(",ro,") != std::string::npos;
    if (mnt == "/") {
      // Handled before the device test below, so a root on an overlay still becomes C. When "/" is
      // listed more than once, the last mount wins.
      table['C'] = MountedVolume{mnt, type, ro};
      continue;
    }
    if (!dev.starts_with("/dev/") || dev.starts_with("/dev/loop")) continue;
    if (std::find(seen.begin(), seen.end(), mnt) != seen.end()) continue;
    seen.push_back(mnt);
    // Goes on after Z rather than stopping, because the line for "/" may still follow.
    if (next > 'Z') continue;
    table[next++] = MountedVolume{mnt, type, ro};
  }
  return table;
}

std::optional<Bytes> parseDiskstats(std::string_view stats, std::string_view dev,
                                    double uptimeSec) {
  std::istringstream in{std::string(stats)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    unsigned major = 0, minor = 0;
    std::string name;
    uint64_t f[11] = {};
    // The whole name must match, so sda does not pick up the line of its partition sda1.
    if (!(ls >> major >> minor >> name) || name != dev) continue;
    for (auto& v : f) ls >> v;
    // Idle time = time since boot that the disk was not busy.
    uint64_t upMs = uptimeSec > 0 && uptimeSec < 1e15 ? uint64_t(uptimeSec * 1000.0) : 0;
    uint64_t busyMs = f[9];
    // The kernel counts sectors of 512 bytes whatever the disk's own block size, and milliseconds
    // times 10000 are 100-nanosecond units. An uptime of 100 s with 40000 ms busy gives 60000 *
    // 10000 = 600000000 idle. Busy time above the uptime gives 0, not a wrapped value.
    return diskPerfBytes(f[2] * 512, f[6] * 512, (upMs > busyMs ? upMs - busyMs : 0) * 10000,
                         uint32_t(f[0]), uint32_t(f[4]));
  }
  return std::nullopt;
}

uint64_t decimalOr(const std::optional<std::string>& text, uint64_t dflt) {
  if (!text || text->empty()) return dflt;
  char* end = nullptr;
  errno = 0;
  // Parsed as signed so that a value such as -1 is seen as negative and gives the default. errno
  // is cleared first because strtoll sets it only on overflow and never resets it.
  long long v = std::strtoll(text->c_str(), &end, 10);
  if (errno != 0 || end == text->c_str() || v < 0) return dflt;
  return uint64_t(v);
}

IfRow ifRowFromSysfs(bool hasDevice,
                     const std::function<std::optional<std::string>(const std::string&)>& read) {
  auto u64 = [&](const std::string& f) { return decimalOr(read(f), 0); };
  IfRow r;
  uint64_t arp = u64("type");
  // Linux device types onto the interface types the reader tells apart.
  switch (arp) {
    case 772:
      r.type = 24;
      break;  // loopback
    case 1:
      r.type = 6;
      break;  // Ethernet
    case 768:
    case 769:
    case 776:
    case 778:
    case 823:
      r.type = 131;
      break;  // tunnels
    default:
      r.type = 1;
  }
  r.hardwareInterface = hasDevice;
  r.connectorPresent = r.hardwareInterface;
  std::string oper = read("operstate").value_or("");
  uint64_t flags = 0;
  if (auto f = read("flags")) flags = std::strtoull(f->c_str(), nullptr, 16);
  // Some drivers leave operstate at "unknown" while they work. The flags then decide: both up
  // (0x1) and running (0x40) must be set, as in 0x1043.
  bool up = oper == "up" || (oper == "unknown" && (flags & 0x1) && (flags & 0x40));
  r.operStatus = up ? 1 : 2;
  r.mtu = uint32_t(std::min<uint64_t>(u64("mtu"), UINT32_MAX));
  auto stat = [&](const char* f) { return u64(std::string("statistics/") + f); };
  r.inOctets = stat("rx_bytes");
  r.outOctets = stat("tx_bytes");
  r.inUcastPkts = stat("rx_packets");
  r.outUcastPkts = stat("tx_packets");
  r.inErrors = stat("rx_errors");
  r.outErrors = stat("tx_errors");
  r.inDiscards = stat("rx_dropped");
  r.outDiscards = stat("tx_dropped");
  if (up) {
    // speed is Mbit/s, or -1 (read fails or negative) when unknown.
    uint64_t mbit = u64("speed");
    // 1000 Mbit/s becomes 1000000000 bit/s. An unknown speed has become 0 through decimalOr, and
    // an interface that is down keeps 0.
    r.transmitLinkSpeed = r.receiveLinkSpeed = mbit * 1000000;
  }
  if (auto addr = read("address")) {
    size_t len = 0;
    // Steps over two hex digits and a colon at a time, so a 17-character Ethernet address gives 6
    // bytes. Longer addresses stop at the array's 32 bytes.
    for (size_t i = 0; i + 2 <= addr->size() && len < r.physicalAddress.size(); i += 3) {
      r.physicalAddress[len++] = uint8_t(std::strtoul(addr->substr(i, 2).c_str(), nullptr, 16));
    }
    r.physicalAddressLength = uint32_t(len);
  }
  return r;
}

}  // namespace orv::win
