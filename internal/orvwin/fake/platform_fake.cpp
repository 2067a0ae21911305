#include "internal/orvwin/fake/platform_fake.h"

namespace orv::win {

namespace {

class FakeDisk : public DiskHandle {
 public:
  FakeDisk(FakePlatform& p, std::string name) : p_(p), name_(std::move(name)) {}
  OsResult<Bytes> ioctl(uint32_t code, ByteView, size_t outCap) override {
    std::lock_guard<std::mutex> g(p_.mu);
    const auto& d = p_.disks.at(name_);
    OsResult<Bytes> r = code == kIoctlStorageQueryProperty ? d.desc
                        : code == kIoctlDiskPerformance    ? d.perf
                                                           : osFail(1, "Incorrect function.");
    if (r && r->size() > outCap) r->resize(outCap);
    return r;
  }

 private:
  FakePlatform& p_;
  std::string name_;
};

class FakeService : public Service {
 public:
  explicit FakeService(FakePlatform::Svc s) : s_(std::move(s)) {}
  ServiceConfig config(size_t bufSize) override {
    if (bufSize > 8192 && s_.cfgRetry) return *s_.cfgRetry;
    return s_.cfg;
  }
  ServiceConfig2 config2(uint32_t level, size_t) override {
    return level == 3 ? s_.delayed : s_.triggers;
  }

 private:
  FakePlatform::Svc s_;
};

class FakeManager : public ServiceManager {
 public:
  explicit FakeManager(FakePlatform& p) : p_(p) {}
  EnumResult enumServices(size_t bufSize, uint32_t& resume) override {
    (void)resume;
    return p_.nextEnum(bufSize);
  }
  OsResult<std::unique_ptr<Service>> open(const std::u16string& name) override {
    std::lock_guard<std::mutex> g(p_.mu);
    auto it = p_.services.find(name);
    if (it == p_.services.end() || it->second.openFails) {
      return osFail(1060, "The specified service does not exist as an installed service.");
    }
    return std::unique_ptr<Service>(new FakeService(it->second));
  }

 private:
  FakePlatform& p_;
};

}  // namespace

EnumResult FakePlatform::nextEnum(size_t bufSize) {
  std::lock_guard<std::mutex> g(mu);
  enumBufSizes.push_back(bufSize);
  if (enumNext_ >= enumAnswers.size()) return EnumResult{};
  return enumAnswers[enumNext_++];
}

void FakePlatform::hang(const std::string& name) {
  std::lock_guard<std::mutex> g(mu);
  hung_.insert(name);
}

void FakePlatform::release(const std::string& name) {
  {
    std::lock_guard<std::mutex> g(mu);
    hung_.erase(name);
  }
  cv_.notify_all();
}

void FakePlatform::releaseAll() {
  {
    std::lock_guard<std::mutex> g(mu);
    hung_.clear();
  }
  cv_.notify_all();
}

int FakePlatform::calls(const std::string& name) {
  std::lock_guard<std::mutex> g(mu);
  return calls_[name];
}

bool FakePlatform::waitBlocked(const std::string& name, int n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu);
  return cv_.wait_for(lk, limit, [&] { return blocked_[name] >= n; });
}

void FakePlatform::gate(const std::string& name) {
  std::unique_lock<std::mutex> lk(mu);
  ++calls_[name];
  if (!hung_.count(name)) return;
  ++blocked_[name];
  cv_.notify_all();
  cv_.wait(lk, [&] { return !hung_.count(name); });
  --blocked_[name];
}

uint64_t FakePlatform::tickCount64() {
  std::lock_guard<std::mutex> g(mu);
  return tick;
}
OsResult<SystemTimes> FakePlatform::systemTimes() {
  std::lock_guard<std::mutex> g(mu);
  return times;
}
uint32_t FakePlatform::activeProcessorCount() {
  std::lock_guard<std::mutex> g(mu);
  return cores;
}
OsResult<Bytes> FakePlatform::memoryStatus() {
  std::lock_guard<std::mutex> g(mu);
  return mem;
}
OsResult<SysInfoResult> FakePlatform::pageFileInformation(size_t) {
  std::lock_guard<std::mutex> g(mu);
  return pagefiles;
}
OsResult<uint32_t> FakePlatform::logicalDrives() {
  std::lock_guard<std::mutex> g(mu);
  return drives;
}
uint32_t FakePlatform::driveType(const std::string& root) {
  gate(root);
  std::lock_guard<std::mutex> g(mu);
  auto it = volumes.find(root);
  return it == volumes.end() ? 1 /* DRIVE_NO_ROOT_DIR */ : it->second.type;
}
OsResult<FreeSpace> FakePlatform::diskFreeSpace(const std::string& root) {
  std::lock_guard<std::mutex> g(mu);
  return volumes.at(root).space;
}
OsResult<VolumeInfo> FakePlatform::volumeInformation(const std::string& root) {
  std::lock_guard<std::mutex> g(mu);
  return volumes.at(root).info;
}
OsResult<std::unique_ptr<DiskHandle>> FakePlatform::openDisk(const std::string& name) {
  gate(name);
  std::lock_guard<std::mutex> g(mu);
  auto it = disks.find(name);
  if (it == disks.end())
    return osFail(kErrFileNotFound, "The system cannot find the file specified.");
  if (!it->second.open) return std::unexpected(it->second.open.error());
  return std::unique_ptr<DiskHandle>(new FakeDisk(*this, name));
}
OsResult<std::vector<IfRow>> FakePlatform::ifTable() {
  std::lock_guard<std::mutex> g(mu);
  return ifs;
}
OsResult<std::unique_ptr<ServiceManager>> FakePlatform::openSCManager() {
  std::lock_guard<std::mutex> g(mu);
  if (!scm) return std::unexpected(scm.error());
  return std::unique_ptr<ServiceManager>(new FakeManager(*this));
}
bool FakePlatform::regKeyExists(std::string_view path) {
  std::lock_guard<std::mutex> g(mu);
  return regKeys.count(std::string(path)) > 0;
}
OsResult<RegValue> FakePlatform::regQueryValue(std::string_view key, std::string_view value) {
  std::lock_guard<std::mutex> g(mu);
  auto it = regValues.find(std::string(key) + "\\" + std::string(value));
  if (it == regValues.end())
    return osFail(kErrFileNotFound, "The system cannot find the file specified.");
  return it->second;
}
std::vector<std::string> FakePlatform::restartPackages() {
  std::lock_guard<std::mutex> g(mu);
  return packages;
}
OsResult<std::string> FakePlatform::systemWindowsDirectory() {
  std::lock_guard<std::mutex> g(mu);
  return windowsDir;
}

Bytes pageFileBytes(const std::vector<std::pair<uint32_t, uint32_t>>& files) {
  Bytes b;
  for (size_t i = 0; i < files.size(); ++i) {
    size_t off = b.size();
    b.resize(off + 32, 0);  // 16 bytes of counts, then a short name
    put32(b, off, i + 1 < files.size() ? 32 : 0);
    put32(b, off + 4, files[i].first);
    put32(b, off + 8, files[i].second);
    put32(b, off + 12, files[i].second);
  }
  return b;
}

Bytes multiSzBytes(const std::vector<std::u16string>& list) {
  Bytes b;
  auto unit = [&](char16_t c) {
    b.push_back(uint8_t(c & 0xff));
    b.push_back(uint8_t(c >> 8));
  };
  for (const auto& s : list) {
    for (char16_t c : s) unit(c);
    unit(0);
  }
  unit(0);
  return b;
}

}  // namespace orv::win
