#include <algorithm>

#include "internal/orvwin/readers.h"
#include "internal/orvwin/text.h"

namespace orv::win {

namespace {
constexpr uint32_t kDriveFixed = 3;
constexpr uint32_t kReadOnlyVolume = 0x00080000;
}  // namespace

std::pair<std::optional<proto::FS>, Error> readDrive(Platform& p, const std::string& name) {
  std::string root = name + "\\";
  if (p.driveType(root) != kDriveFixed) return {std::nullopt, Error()};
  auto fs = p.diskFreeSpace(root);
  if (!fs) return {std::nullopt, Error::make(name + ": " + fs.error().text)};
  proto::FS r;
  r.Mount = name;
  r.Total = fs->total;
  r.Used = fs->total - std::min(fs->totalFree, fs->total);
  r.Avail = std::min(fs->freeToCaller, fs->total);
  if (auto vi = p.volumeInformation(root)) {
    r.Type = clip(fromUtf16(vi->fsName));
    r.ReadOnly = (vi->flags & kReadOnlyVolume) != 0;
  }
  return {r, Error()};
}

std::pair<std::vector<proto::FS>, std::vector<Error>> readFS(const Context& ctx, Cache& cache,
                                                             const std::shared_ptr<Platform>& p) {
  std::pair<std::vector<proto::FS>, std::vector<Error>> out;
  auto mask = p->logicalDrives();
  if (!mask) {
    out.second.push_back(Error::make("GetLogicalDrives: " + mask.error().text));
    return out;
  }
  // Every query starts before the first wait, so hung volumes cost one
  // limit in total, not one each.
  DriveCalls calls;
  for (int bit = 0; bit < 26; ++bit) {
    if (!(*mask & (1u << bit))) continue;
    std::string name = std::string(1, char('A' + bit)) + ":";
    auto call = cache.startDrive("fs " + name, [p, name]() -> std::pair<DriveResult, Error> {
      auto [fs, err] = readDrive(*p, name);
      if (err) return {DriveResult(), err};
      if (!fs) return {DriveResult(), Error()};
      return {DriveResult::of(*fs), Error()};
    });
    calls.emplace_back(name, std::move(call));
  }
  const auto entered = awaitDrives(ctx, cache, calls, kDriveLimit);
  for (auto& [name, call] : calls) {
    auto r = waitDrive<proto::FS>(ctx, cache, *call, name, kDriveLimit, entered);
    if (!r) {
      out.second.push_back(r.error());
    } else if (*r) {
      out.first.push_back(std::move(**r));
    }
  }
  // Every host has a fixed volume it runs from: an empty list is a fault
  // the node must see, not a host without file systems.
  if (out.first.empty() && out.second.empty())
    out.second.push_back(Error::make("no fixed volume found"));
  return out;
}

}  // namespace orv::win
