// The raw operating-system calls the collector's readers are built on. Each
// method is shaped like the Windows call it stands for: the same inputs, the
// same raw outputs (numbers, byte buffers in the Windows layouts, UTF-16
// texts, Windows error codes). All parsing, filtering and naming happens in
// the readers, so the same logic runs over the real calls (win32), over
// Linux sources (posix) and over fixed test data (fake).
//
// Implementations must be safe to call from several threads at once: drive
// queries run on background threads.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"

namespace orv::win {

// A failed call: the Windows error code and the system's text for it.
struct OsError {
  uint32_t code = 0;
  std::string text;
};
template <class T>
using OsResult = std::expected<T, OsError>;
inline std::unexpected<OsError> osFail(uint32_t code, std::string text) {
  return std::unexpected<OsError>(OsError{code, std::move(text)});
}

// Windows error codes the readers tell apart.
inline constexpr uint32_t kErrFileNotFound = 2;
inline constexpr uint32_t kErrPathNotFound = 3;
inline constexpr uint32_t kErrNotSupported = 50;
inline constexpr uint32_t kErrInsufficientBuffer = 122;
inline constexpr uint32_t kErrMoreData = 234;
// What a host without the facility answers (ERROR_CALL_NOT_IMPLEMENTED).
inline constexpr uint32_t kErrNotAvailable = 120;
inline constexpr const char* kNotAvailableText = "not available";

// Device I/O controls used on physical disks.
inline constexpr uint32_t kIoctlStorageQueryProperty = 0x002D1400;
inline constexpr uint32_t kIoctlDiskPerformance = 0x00070020;

// GetSystemTimes, 100-nanosecond units summed over all processors; kernel
// includes idle.
struct SystemTimes {
  uint64_t idle = 0;
  uint64_t kernel = 0;
  uint64_t user = 0;
};

// GetDiskFreeSpaceEx.
struct FreeSpace {
  uint64_t freeToCaller = 0;
  uint64_t total = 0;
  uint64_t totalFree = 0;
};

// GetVolumeInformation, file system flags and name only.
struct VolumeInfo {
  uint32_t flags = 0;
  std::u16string fsName;
};

// NtQuerySystemInformation: the buffer and the returned-length value as the
// call set it (which may claim more than the buffer holds).
struct SysInfoResult {
  Bytes buf;
  uint32_t returned = 0;
};

// The MIB_IF_ROW2 fields the network reader takes.
struct IfRow {
  std::u16string alias;  // up to the first zero unit, at most 257 units
  uint32_t type = 0;
  bool filterInterface = false;
  bool hardwareInterface = false;
  bool connectorPresent = false;
  uint32_t operStatus = 0;
  uint32_t mtu = 0;
  uint64_t inOctets = 0, outOctets = 0;
  uint64_t inUcastPkts = 0, inNUcastPkts = 0, outUcastPkts = 0, outNUcastPkts = 0;
  uint64_t inErrors = 0, outErrors = 0, inDiscards = 0, outDiscards = 0;
  uint64_t transmitLinkSpeed = 0, receiveLinkSpeed = 0;
  uint32_t physicalAddressLength = 0;
  std::array<uint8_t, 32> physicalAddress{};
};

// One ENUM_SERVICE_STATUS_PROCESS entry.
struct ServiceEntry {
  std::u16string name;
  std::u16string display;
  uint32_t state = 0;
  uint32_t exitCode = 0;
  uint32_t specific = 0;
};

// One EnumServicesStatusEx call: err is 0 on success, kErrMoreData when more
// remain (or the buffer was too small: then services is empty and
// bytesNeeded says how much one entry needs), another code on failure.
struct EnumResult {
  uint32_t err = 0;
  std::string errText;
  uint32_t bytesNeeded = 0;
  std::vector<ServiceEntry> services;
};

// QueryServiceConfig (err 0 on success; kErrInsufficientBuffer with bytesNeeded).
struct ServiceConfig {
  uint32_t err = 0;
  uint32_t bytesNeeded = 0;
  uint32_t serviceType = 0;
  uint32_t startType = 0;
};

// QueryServiceConfig2: on success data holds the bytes the call reported.
struct ServiceConfig2 {
  uint32_t err = 0;
  uint32_t bytesNeeded = 0;
  Bytes data;
};

class DiskHandle {
 public:
  virtual ~DiskHandle() = default;  // closes the handle
  // DeviceIoControl: the bytes returned (at most outCap).
  virtual OsResult<Bytes> ioctl(uint32_t code, ByteView in, size_t outCap) = 0;
};

class Service {
 public:
  virtual ~Service() = default;  // closes the handle
  virtual ServiceConfig config(size_t bufSize) = 0;
  virtual ServiceConfig2 config2(uint32_t level, size_t bufSize) = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;  // closes the handle
  // SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, no group.
  virtual EnumResult enumServices(size_t bufSize, uint32_t& resume) = 0;
  // OpenService with SERVICE_QUERY_CONFIG.
  virtual OsResult<std::unique_ptr<Service>> open(const std::u16string& name) = 0;
};

// A registry value: its type (REG_SZ 1, REG_MULTI_SZ 7, ...) and raw data.
struct RegValue {
  uint32_t type = 0;
  Bytes data;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // GetTickCount64.
  virtual uint64_t tickCount64() = 0;

  virtual OsResult<SystemTimes> systemTimes() = 0;
  // GetActiveProcessorCount(ALL_PROCESSOR_GROUPS).
  virtual uint32_t activeProcessorCount() = 0;
  // GlobalMemoryStatusEx: the 64-byte MEMORYSTATUSEX.
  virtual OsResult<Bytes> memoryStatus() = 0;
  // NtQuerySystemInformation(SystemPageFileInformation) into bufSize bytes.
  virtual OsResult<SysInfoResult> pageFileInformation(size_t bufSize) = 0;

  virtual OsResult<uint32_t> logicalDrives() = 0;
  // GetDriveType of a root path such as "C:\".
  virtual uint32_t driveType(const std::string& root) = 0;
  virtual OsResult<FreeSpace> diskFreeSpace(const std::string& root) = 0;
  virtual OsResult<VolumeInfo> volumeInformation(const std::string& root) = 0;

  // CreateFile on "\\.\" + name, no access, shared read and write.
  virtual OsResult<std::unique_ptr<DiskHandle>> openDisk(const std::string& name) = 0;

  // GetIfTable2Ex(MibIfTableNormal).
  virtual OsResult<std::vector<IfRow>> ifTable() = 0;

  // OpenSCManager(local, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE).
  virtual OsResult<std::unique_ptr<ServiceManager>> openSCManager() = 0;

  // Whether the HKEY_LOCAL_MACHINE key opens with KEY_QUERY_VALUE.
  virtual bool regKeyExists(std::string_view path) = 0;
  virtual OsResult<RegValue> regQueryValue(std::string_view key, std::string_view value) = 0;

  // Packages that asked for a restart where the host keeps such a list
  // outside the registry (Debian's /run/reboot-required.pkgs); none on
  // Windows.
  virtual std::vector<std::string> restartPackages() { return {}; }

  // GetSystemWindowsDirectory.
  virtual OsResult<std::string> systemWindowsDirectory() = 0;

  // A Windows path as this host's files are named (the host build reads
  // backslashes as separators).
  virtual std::string hostPath(const std::string& windowsPath) { return windowsPath; }
};

// The platform of this build: the Windows calls, or Linux sources.
std::shared_ptr<Platform> defaultPlatform();

}  // namespace orv::win
