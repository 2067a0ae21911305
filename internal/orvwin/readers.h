// The section readers and their parsing steps. Each takes the platform's raw
// answers and turns them into report records; nothing here calls the
// operating system directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/orvproto/report.h"
#include "internal/orvwin/cache.h"
#include "internal/orvwin/platform.h"
#include "internal/orvwin/powershell.h"

namespace orv::win {

// How long a collection waits for one drive query, from its start.
inline constexpr Duration kDriveLimit = std::chrono::seconds(5);

// Little-endian fields of the raw layouts; 0 when out of range.
uint32_t le32(ByteView b, size_t off);
uint64_t le64(ByteView b, size_t off);

// cpu and mem
Result<proto::CPU> readCPU(Platform& p);
Result<proto::Mem> readMem(Platform& p);
struct PageFiles {
  uint64_t total = 0;
  uint64_t used = 0;
  bool ok = false;
};
PageFiles parsePagefiles(ByteView buf, uint64_t pageSize);

// fs
std::pair<std::vector<proto::FS>, std::vector<Error>> readFS(const Context& ctx, Cache& cache,
                                                             const std::shared_ptr<Platform>& p);
// None without error for a drive that is not fixed.
std::pair<std::optional<proto::FS>, Error> readDrive(Platform& p, const std::string& name);

// disk
struct DiskRead {
  proto::DiskIO d;
  uint64_t idle = 0;
  bool missing = false;
  bool removable = false;
};
struct DiskList {
  std::vector<proto::DiskIO> disks;
  std::vector<Error> notes;
  Error err;  // only when no disk could be read
};
DiskList readDisks(const Context& ctx, Cache& cache, const std::shared_ptr<Platform>& p);
std::pair<DiskRead, Error> readDisk(Platform& p, const std::string& name);
std::pair<DiskRead, Error> diskIO(DiskHandle& h, const std::string& name);
struct StorageDesc {
  std::string vendor, product, serial;
  uint32_t busType = 0;
  bool removable = false;
};
std::optional<StorageDesc> parseStorageDesc(ByteView b);
std::string storageModel(std::string_view vendor, std::string_view product);

// net
Result<std::vector<proto::NetIf>> readNet(Platform& p);
std::string macString(ByteView b);

// winsvc
struct SvcInfo {
  std::u16string name, display;
  uint32_t startType = 0;
  bool delayed = false;
  uint32_t triggers = 0;
  uint32_t state = 0;
  uint32_t exitCode = 0;
  uint32_t specific = 0;
};
Result<std::vector<proto::WinService>> readServices(Platform& p);
bool queryServiceConfig(ServiceManager& m, SvcInfo& s);
std::string serviceStateName(uint32_t state);

// reboot
struct RebootSources {
  bool windowsUpdate = false;
  bool cbs = false;
  int64_t renames = 0;
  std::string target;
};
RebootSources readReboot(Platform& p);
// A REG_MULTI_SZ value as UTF-8 texts (empty entries kept: a deletion is a
// source followed by an empty target).
std::vector<std::string> parseMultiString(ByteView data);
std::pair<int64_t, std::string> pendingRenames(const std::vector<std::string>& list);
proto::Reboot rebootFrom(const RebootSources& src, bool updateReboot);

}  // namespace orv::win
