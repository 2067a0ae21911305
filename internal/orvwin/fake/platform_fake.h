// A platform for tests: fixed answers set by the test, and drive queries that
// can be made to hang until the test releases them.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "internal/orvwin/layouts.h"
#include "internal/orvwin/platform.h"

namespace orv::win {

class FakePlatform : public Platform {
 public:
  struct Volume {
    uint32_t type = 3;  // DRIVE_FIXED
    OsResult<FreeSpace> space = FreeSpace{};
    OsResult<VolumeInfo> info = VolumeInfo{0, u"NTFS"};
  };
  struct Disk {
    OsResult<bool> open = true;  // an error stands for CreateFile's failure
    OsResult<Bytes> desc = osFail(1, "Incorrect function.");
    OsResult<Bytes> perf = osFail(1, "Incorrect function.");
  };
  struct Svc {
    bool openFails = false;
    ServiceConfig cfg;
    std::optional<ServiceConfig> cfgRetry;  // answer to the second, larger query
    ServiceConfig2 delayed{kErrNotSupported, 0, {}};
    ServiceConfig2 triggers{kErrNotSupported, 0, {}};
  };

  // Everything below is read under mu; set it before a collection runs or
  // hold mu while changing it.
  std::mutex mu;
  uint64_t tick = 0;
  OsResult<SystemTimes> times = SystemTimes{};
  uint32_t cores = 1;
  OsResult<Bytes> mem = Bytes(64, 0);
  OsResult<SysInfoResult> pagefiles = osFail(kErrNotAvailable, kNotAvailableText);
  OsResult<uint32_t> drives = 0u;
  std::map<std::string, Volume> volumes;  // by root, "C:\"
  std::map<std::string, Disk> disks;      // by name; others are missing
  OsResult<std::vector<IfRow>> ifs = std::vector<IfRow>{};
  OsResult<bool> scm = osFail(kErrNotAvailable, kNotAvailableText);
  std::vector<EnumResult> enumAnswers;  // one per EnumServicesStatusEx call, in order
  std::vector<size_t> enumBufSizes;     // the buffer size of each call
  std::map<std::u16string, Svc> services;
  std::set<std::string> regKeys;
  std::map<std::string, OsResult<RegValue>> regValues;  // by key + "\" + value
  std::vector<std::string> packages;
  OsResult<std::string> windowsDir = osFail(kErrNotAvailable, kNotAvailableText);

  // Queries of a drive (root "C:\" or disk name) block while it is hung.
  void hang(const std::string& name);
  void release(const std::string& name);
  // Releases every hung query (before a test's cache goes away).
  void releaseAll();
  // Queries started for name so far.
  int calls(const std::string& name);
  // Waits (real time, at most limit) until n queries block on name.
  bool waitBlocked(const std::string& name, int n,
                   std::chrono::milliseconds limit = std::chrono::seconds(5));

  uint64_t tickCount64() override;
  OsResult<SystemTimes> systemTimes() override;
  uint32_t activeProcessorCount() override;
  OsResult<Bytes> memoryStatus() override;
  OsResult<SysInfoResult> pageFileInformation(size_t bufSize) override;
  OsResult<uint32_t> logicalDrives() override;
  uint32_t driveType(const std::string& root) override;
  OsResult<FreeSpace> diskFreeSpace(const std::string& root) override;
  OsResult<VolumeInfo> volumeInformation(const std::string& root) override;
  OsResult<std::unique_ptr<DiskHandle>> openDisk(const std::string& name) override;
  OsResult<std::vector<IfRow>> ifTable() override;
  OsResult<std::unique_ptr<ServiceManager>> openSCManager() override;
  bool regKeyExists(std::string_view path) override;
  OsResult<RegValue> regQueryValue(std::string_view key, std::string_view value) override;
  std::vector<std::string> restartPackages() override;
  OsResult<std::string> systemWindowsDirectory() override;

  // The next programmed EnumServicesStatusEx answer.
  EnumResult nextEnum(size_t bufSize);

 private:
  void gate(const std::string& name);
  std::condition_variable cv_;
  std::set<std::string> hung_;
  std::map<std::string, int> calls_;
  std::map<std::string, int> blocked_;
  size_t enumNext_ = 0;
};

// Builders for the raw layouts the readers parse (more in layouts.h).
// One page-file record per (size, in use) pair, in pages, chained by offsets.
Bytes pageFileBytes(const std::vector<std::pair<uint32_t, uint32_t>>& files);
// REG_MULTI_SZ data: each text as UTF-16LE with its zero, then the final zero.
Bytes multiSzBytes(const std::vector<std::u16string>& list);

}  // namespace orv::win
