// Linux sources in the shapes the readers parse, so that the host build
// reports this machine's real figures. What Linux does not have (service
// manager, registry) answers "not available".
#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "internal/base/text.h"
#include "internal/orvwin/layouts.h"
#include "internal/orvwin/platform.h"
#include "internal/orvwin/posix/procfs.h"
#include "internal/sys/clock.h"

namespace orv::win {

namespace {

// Values and flag as GetDriveType and GetVolumeInformation give them, since the readers compare
// the raw numbers.
constexpr uint32_t kDriveFixed = 3;
constexpr uint32_t kDriveNoRootDir = 1;
constexpr uint32_t kReadOnlyVolume = 0x00080000;
constexpr const char* kRebootRequired = "/run/reboot-required";
// The one registry key that regKeyExists can answer yes for; it stands in for the Debian marker
// file above.
constexpr const char* kWindowsUpdateRebootKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired";

std::unexpected<OsError> notAvailable() { return osFail(kErrNotAvailable, kNotAvailableText); }

// Maps ENOENT to 2, EACCES to 5 and everything else to 31. The caller must pass errno before
// another system call can change it.
std::unexpected<OsError> errnoFail(int e) {
  uint32_t code = e == ENOENT ? kErrFileNotFound : e == EACCES ? 5u : 31u;  // ERROR_GEN_FAILURE
  return osFail(code, std::strerror(e));
}

// Small pseudo-files only: /proc and /sys entries. Plain reads: a collection
// reads some hundred of them, and stdio's buffer and size query cost more
// than the reads.
std::optional<std::string> readText(const std::string& path) {
  // Only a failed open gives nullopt, and callers then hand its errno to errnoFail. A read error
  // later on ends the loop and returns the text gathered so far.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The size test stands before the append, so the text stops growing once it has reached 1 MiB,
    // and short reads can carry it past that by less than one buffer.
    if (n <= 0 || s.size() >= (1u << 20)) break;
    s.append(buf, size_t(n));
  }
  ::close(fd);
  return s;
}

// Without a newline, find gives npos and substr takes the whole text. Trimming removes the padding
// that some /sys entries carry.
std::string firstLine(const std::string& s) {
  auto nl = s.find('\n');
  return std::string(trimAny(std::string_view(s).substr(0, nl), " \t\r"));
}

// An empty file gives an empty string, not nullopt; callers that need a number leave that case to
// decimalOr.
std::optional<std::string> readLine(const std::string& path) {
  auto s = readText(path);
  if (!s) return std::nullopt;
  return firstLine(*s);
}

uint64_t readU64(const std::string& path, uint64_t dflt = 0) {
  return decimalOr(readLine(path), dflt);
}

// /proc/net/dev: interface name to its counters, under the names of the
// interface's statistics files. Not the receive drops: that file adds the
// missed frames to them. Empty when the file cannot be read.
std::map<std::string, std::map<std::string, uint64_t>> readDevCounters() {
  std::map<std::string, std::map<std::string, uint64_t>> out;
  auto text = readText("/proc/net/dev");
  if (!text) return out;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    // The heading lines have no colon. The kernel right-aligns the names, so the blanks before
    // them are trimmed to match the directory names in /sys/class/net.
    std::string name(trimAny(std::string_view(line).substr(0, colon), " \t"));
    std::istringstream f(line.substr(colon + 1));
    // bytes packets errs drop fifo frame compressed multicast, then for
    // transmit bytes packets errs drop fifo colls carrier compressed.
    uint64_t v[16];
    int k = 0;
    while (k < 16 && (f >> v[k])) ++k;
    // Index 11 is the highest one used below, so twelve numbers must have been read; the entries
    // after the last one read are uninitialised. A skipped interface falls back to its own files
    // in ifTable.
    if (k < 12) continue;
    // The keys must be spelled exactly as ifRowFromSysfs asks for them, or the lookup misses and
    // the file is read instead. The transmit half starts at index 8.
    out[name] = {{"statistics/rx_bytes", v[0]},   {"statistics/rx_packets", v[1]},
                 {"statistics/rx_errors", v[2]},  {"statistics/tx_bytes", v[8]},
                 {"statistics/tx_packets", v[9]}, {"statistics/tx_errors", v[10]},
                 {"statistics/tx_dropped", v[11]}};
  }
  return out;
}

// Tests only that the path resolves, following links; it says nothing about whether the file can
// be read.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.emplace_back(e->d_name);
  }
  ::closedir(d);
  // readdir gives no fixed order, and disk numbers are positions in this sorted list. A directory
  // that cannot be opened gives an empty list.
  std::sort(out.begin(), out.end());
  return out;
}

// UTF-8 (as the kernel names things) to UTF-16; bytes that are not valid
// UTF-8 become U+FFFD.
std::u16string utf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    uint32_t cp = 0xFFFD;
    // The lead byte tells the sequence length: 0xC3 >> 5 is 6, so two bytes. A length of 0 marks a
    // byte that cannot start a sequence.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length is checked against the end of the text before the loop below reads the following
    // bytes.
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
      // Each following byte adds six bits. For C3 A9 the lead gives 3, and 3 << 6 | 0x29 is 0xE9.
      for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      i += n;
    } else {
      // Only one byte is skipped after an error, so decoding resumes at the next possible lead
      // byte and a bad byte costs one U+FFFD.
      ++i;
    }
    // Code points beyond 16 bits need a surrogate pair: U+1F600 less 0x10000 is 0xF600, which
    // gives D83D and DE00.
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp > 0x10FFFF ? 0xFFFD : cp);
    }
  }
  return out;
}

// Whole disks: block devices backed by a device (partitions, loop and
// RAM disks have none), in name order.
std::vector<std::string> wholeDisks() {
  std::vector<std::string> out;
  for (const auto& n : listDir("/sys/block")) {
    if (exists("/sys/block/" + n + "/device")) out.push_back(n);
  }
  return out;
}

// Keeps just the device name and no open descriptor. Each ioctl reads the files anew, so there is
// nothing to close, and a disk that has gone away shows up as missing or empty data.
class PosixDisk : public DiskHandle {
 public:
  explicit PosixDisk(std::string dev) : dev_(std::move(dev)) {}

  OsResult<Bytes> ioctl(uint32_t code, ByteView, size_t outCap) override {
    Bytes b;
    if (code == kIoctlStorageQueryProperty) {
      b = descriptor();
    } else if (code == kIoctlDiskPerformance) {
      auto p = performance();
      if (!p) return std::unexpected(p.error());
      b = std::move(*p);
    } else {
      return osFail(1, "Incorrect function.");
    }
    // Like the real call, never returns more than the caller's buffer would hold; a longer record
    // is cut off.
    if (b.size() > outCap) b.resize(outCap);
    return b;
  }

 private:
  Bytes descriptor() {
    std::string base = "/sys/block/" + dev_;
    std::string vendor = readLine(base + "/device/vendor").value_or("");
    // virtio and NVMe give the PCI vendor number here, not a name.
    if (vendor.starts_with("0x")) vendor.clear();
    std::string model = readLine(base + "/device/model").value_or("");
    std::string serial = readLine(base + "/device/serial").value_or("");
    // Drivers differ in where they put the serial number, so the block device's own entry is tried
    // when the device's entry is absent or empty.
    if (serial.empty()) serial = readLine(base + "/serial").value_or("");
    bool removable = readU64(base + "/removable") != 0;
    return storageDescBytes(vendor, model, serial, removable, 0);
  }

  OsResult<Bytes> performance() {
    auto stats = readText("/proc/diskstats");
    if (!stats) return errnoFail(errno);
    // /proc/uptime holds two numbers and strtod stops after the first. If the file cannot be read,
    // 0 is passed on and parseDiskstats reports an idle time of 0.
    double upSec = 0;
    if (auto up = readLine("/proc/uptime")) upSec = std::strtod(up->c_str(), nullptr);
    if (auto b = parseDiskstats(*stats, dev_, upSec)) return std::move(*b);
    return osFail(kErrFileNotFound, "no such disk in /proc/diskstats");
  }

  std::string dev_;
};

// logicalDrives builds the table of drive letters, and driveType, diskFreeSpace and
// volumeInformation only look letters up in it. They know no drive until logicalDrives has
// succeeded once, and afterwards they answer from its latest table. One mutex guards this table
// and the disk list.
class PosixPlatform : public Platform {
 public:
  uint64_t tickCount64() override { return sys::tickCount64(); }

  OsResult<SystemTimes> systemTimes() override {
    auto s = readText("/proc/stat");
    if (!s) return errnoFail(errno);
    auto t = parseProcStat(*s);
    if (!t) return osFail(13, "unexpected /proc/stat");  // ERROR_INVALID_DATA
    return *t;
  }

  uint32_t activeProcessorCount() override {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure; answering 1 keeps the count from being zero or wrapping to a
    // huge number.
    return n > 0 ? uint32_t(n) : 1;
  }

  OsResult<Bytes> memoryStatus() override {
    auto s = readText("/proc/meminfo");
    if (!s) return errnoFail(errno);
    return parseMeminfo(*s);
  }

  OsResult<SysInfoResult> pageFileInformation(size_t bufSize) override {
    auto s = readText("/proc/swaps");
    if (!s) return errnoFail(errno);
    return parseSwaps(*s, bufSize);
  }

  OsResult<uint32_t> logicalDrives() override {
    auto s = readText("/proc/self/mounts");
    if (!s) return errnoFail(errno);
    std::map<char, Vol> table = driveTable(*s);
    uint32_t mask = 0;
    // Bit 0 is A, as in GetLogicalDrives: volumes C and D give 4 | 8 = 12.
    for (auto& [l, v] : table) mask |= 1u << (l - 'A');
    // The file is read and parsed before the lock is taken, and the table is replaced whole, so
    // other threads see the old set or the new one, never a mix.
    std::lock_guard<std::mutex> g(mu_);
    vols_ = std::move(table);
    return mask;
  }

  uint32_t driveType(const std::string& root) override {
    return vol(root) ? kDriveFixed : kDriveNoRootDir;
  }

  OsResult<FreeSpace> diskFreeSpace(const std::string& root) override {
    // vol returns a copy, so statvfs, which can block on a slow file system, runs without the
    // lock.
    auto v = vol(root);
    if (!v) return osFail(kErrPathNotFound, "The system cannot find the path specified.");
    struct statvfs st {};
    if (::statvfs(v->mount.c_str(), &st) != 0) return errnoFail(errno);
    FreeSpace f;
    f.total = uint64_t(st.f_blocks) * st.f_frsize;
    // f_bfree counts the blocks reserved for root as well, while f_bavail leaves them out. With
    // 100 blocks free and 20 reserved, totalFree covers 100 and freeToCaller 80.
    f.totalFree = uint64_t(st.f_bfree) * st.f_frsize;
    f.freeToCaller = uint64_t(st.f_bavail) * st.f_frsize;
    return f;
  }

  OsResult<VolumeInfo> volumeInformation(const std::string& root) override {
    auto v = vol(root);
    if (!v) return osFail(kErrPathNotFound, "The system cannot find the path specified.");
    VolumeInfo vi;
    vi.fsName = utf16(v->type);
    struct statvfs st {};
    // The mount options are asked first and statvfs runs only if they do not say read-only. If
    // statvfs fails, the volume counts as writable.
    bool ro = v->ro || (::statvfs(v->mount.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY));
    vi.flags = ro ? kReadOnlyVolume : 0;
    return vi;
  }

  OsResult<std::unique_ptr<DiskHandle>> openDisk(const std::string& name) override {
    constexpr std::string_view prefix = "PhysicalDrive";
    if (!name.starts_with(prefix))
      return osFail(kErrFileNotFound, "The system cannot find the file specified.");
    // The number is a position in the sorted disk list: with nvme0n1 and sda present,
    // PhysicalDrive1 is sda. Numbers past the end answer "not found", which lets a caller probe a
    // range.
    size_t n = std::strtoul(name.c_str() + prefix.size(), nullptr, 10);
    auto disks = diskList();
    if (n >= disks.size())
      return osFail(kErrFileNotFound, "The system cannot find the file specified.");
    return std::unique_ptr<DiskHandle>(new PosixDisk(disks[n]));
  }

  OsResult<std::vector<IfRow>> ifTable() override {
    std::vector<IfRow> rows;
    // Read once for the whole table, so the interfaces' counters come from one pass and not from
    // several small files each.
    const auto devCounters = readDevCounters();
    for (const auto& n : listDir("/sys/class/net")) {
      std::string base = "/sys/class/net/" + n;
      // Not every entry is an interface: the bonding driver puts a plain file, bonding_masters, in
      // this directory.
      if (!exists(base + "/type")) continue;
      // The counters of every interface are in one file; the interface's own
      // files for the rest, and where that file lacks it.
      auto counters = devCounters.find(n);
      IfRow r = ifRowFromSysfs(
          exists(base + "/device"), [&](const std::string& f) -> std::optional<std::string> {
            // Receive drops and values such as mtu are not in the map, so these fall through to
            // the interface's own file.
            if (counters != devCounters.end())
              if (auto v = counters->second.find(f); v != counters->second.end())
                return std::to_string(v->second);
            return readLine(base + "/" + f);
          });
      // ifRowFromSysfs does not know the name, so it is set here.
      r.alias = utf16(n);
      rows.push_back(std::move(r));
    }
    return rows;
  }

  OsResult<std::unique_ptr<ServiceManager>> openSCManager() override { return notAvailable(); }

  bool regKeyExists(std::string_view path) override {
    // Debian's update tools leave this file when an update wants a restart.
    return path == kWindowsUpdateRebootKey && exists(kRebootRequired);
  }

  OsResult<RegValue> regQueryValue(std::string_view, std::string_view) override {
    return notAvailable();
  }

  std::vector<std::string> restartPackages() override {
    std::vector<std::string> out;
    if (!exists(kRebootRequired)) return out;
    auto s = readText(std::string(kRebootRequired) + ".pkgs");
    if (!s) return out;
    std::istringstream in(*s);
    std::string line;
    // Takes at most 64 names and keeps the first of any duplicates in file order. Without the
    // marker file the list is not read at all, so a leftover list alone reports nothing.
    while (std::getline(in, line) && out.size() < 64) {
      line = firstLine(line);
      if (!line.empty() && std::find(out.begin(), out.end(), line) == out.end())
        out.push_back(line);
    }
    return out;
  }

  OsResult<std::string> systemWindowsDirectory() override { return notAvailable(); }

  std::string hostPath(const std::string& windowsPath) override {
    std::string p = windowsPath;
    std::replace(p.begin(), p.end(), '\\', '/');
    // Only the separators change: "C:\a\b" becomes "C:/a/b", with the drive letter kept.
    return p;
  }

 private:
  // The whole disks, listed at most once a second: a collection asks for
  // 64 disk numbers at once.
  std::vector<std::string> diskList() {
    // The time is taken before the lock. A thread that waited while another refreshed the list may
    // hold an earlier time than disksAt_; the difference is then negative and the fresh list is
    // used.
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(mu_);
    if (!disksAt_ || now - *disksAt_ > std::chrono::seconds(1)) {
      // The listing runs under the lock on purpose, so threads asking at the same moment wait for
      // one listing and do not each make their own.
      disks_ = wholeDisks();
      disksAt_ = now;
    }
    return disks_;
  }

  using Vol = MountedVolume;
  std::optional<Vol> vol(const std::string& root) {
    // Only the first two characters count, so "C:" and "C:\" find the same volume. Letters are
    // matched in upper case, as driveTable assigns them.
    if (root.size() < 2 || root[1] != ':') return std::nullopt;
    std::lock_guard<std::mutex> g(mu_);
    auto it = vols_.find(root[0]);
    if (it == vols_.end()) return std::nullopt;
    return it->second;
  }

  std::mutex mu_;  // guards the volume table and the disk list
  std::map<char, Vol> vols_;
  std::vector<std::string> disks_;
  // Empty until the first listing, which forces one even when the host has no disks.
  std::optional<std::chrono::steady_clock::time_point> disksAt_;
};

}  // namespace

// One instance serves the whole process, so all callers share the same drive table and disk list.
// The language makes the first initialisation thread-safe.
std::shared_ptr<Platform> defaultPlatform() {
  static const std::shared_ptr<Platform> p = std::make_shared<PosixPlatform>();
  return p;
}

}  // namespace orv::win
