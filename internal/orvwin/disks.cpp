/*
 * Lists the fixed physical disks with their identity and I/O counters. readDisks starts one read
 * per possible drive number through the cache, then waits for them in order; each read opens the
 * drive and asks for its descriptor and its performance record. Missing and removable drives drop
 * out silently, timeouts become notes, and other failures matter only when no disk could be
 * listed.
 */
#include <algorithm>

#include "internal/orvwin/readers.h"
#include "internal/base/text.h"
#include "internal/orvwin/text.h"

namespace orv::win {

namespace {

constexpr int kMaxDisks = 64;

// A zero-terminated ASCII text at off, at most 128 bytes, inside b.
std::string descText(ByteView b, uint32_t off) {
  // Offset 0 means the descriptor has no such text; one past the end is treated alike.
  if (off == 0 || off >= b.size()) return {};
  size_t end = off;
  while (end < b.size() && end - off < 128 && b[end] != 0) ++end;
  return clip(asText(b.subspan(off, end - off)));
}

bool ieq(char a, char b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return lower(a) == lower(b);
}

}  // namespace

std::optional<StorageDesc> parseStorageDesc(ByteView b) {
  // The last fixed field starts at 28 and takes 4 bytes, so 32 is the least that can be parsed.
  if (b.size() < 32) return std::nullopt;
  uint32_t size = le32(b, 4);
  // Cuts off bytes behind the record's own size. A claimed size below 32 is ignored, since the
  // fixed fields must stay readable.
  if (size > 31 && size < b.size()) b = b.first(size);
  StorageDesc d;
  d.removable = b[10] != 0;
  d.vendor = descText(b, le32(b, 12));
  d.product = descText(b, le32(b, 16));
  std::string serial = descText(b, le32(b, 24));
  while (!serial.empty() && (serial.back() == '.' || serial.back() == ' ')) serial.pop_back();
  d.serial = serial;
  d.busType = le32(b, 28);
  return d;
}

// Avoids naming the vendor twice: "ABC" and "abc 12" give "abc 12", while "ABC" and "X1" give "ABC
// X1".
std::string storageModel(std::string_view vendor, std::string_view product) {
  vendor = trimSpace(vendor);
  product = trimSpace(product);
  if (vendor.empty()) return std::string(product);
  if (product.size() >= vendor.size() &&
      std::equal(vendor.begin(), vendor.end(), product.begin(), ieq)) {
    return std::string(product);
  }
  return clip(std::string(vendor) + " " + std::string(product));
}

std::pair<DiskRead, Error> diskIO(DiskHandle& h, const std::string& name) {
  DiskRead r;
  r.d.Name = name;
  uint8_t query[12] = {};  // StorageDeviceProperty, PropertyStandardQuery
  // A failed or short descriptor is no error: the disk is still listed, without serial and model.
  if (auto desc = h.ioctl(kIoctlStorageQueryProperty, ByteView(query, sizeof query), 1024)) {
    if (auto sd = parseStorageDesc(*desc)) {
      if (sd->removable) {
        r.removable = true;
        // Returns before the performance query, which a removable drive does not need.
        return {r, Error()};
      }
      r.d.Serial = sd->serial;
      r.d.Model = storageModel(sd->vendor, sd->product);
    }
  }
  auto perf = h.ioctl(kIoctlDiskPerformance, ByteView(), 88);
  if (!perf) return {r, Error::make(name + ": IOCTL_DISK_PERFORMANCE: " + perf.error().text)};
  if (perf->size() < 64) {
    return {r, Error::make(strf("%s: IOCTL_DISK_PERFORMANCE: %u Byte", name.c_str(),
                                unsigned(perf->size())))};
  }
  r.d.ReadBytes = le64(*perf, 0);
  r.d.WriteBytes = le64(*perf, 8);
  r.idle = le64(*perf, 32);
  r.d.ReadOps = le32(*perf, 40);
  r.d.WriteOps = le32(*perf, 44);
  return {r, Error()};
}

std::pair<DiskRead, Error> readDisk(Platform& p, const std::string& name) {
  auto h = p.openDisk(name);
  if (!h) {
    // Most drive numbers don't exist on a host, so not found is marked as missing and not reported
    // as an error.
    if (h.error().code == kErrFileNotFound || h.error().code == kErrPathNotFound) {
      DiskRead r;
      r.missing = true;
      return {r, Error()};
    }
    return {DiskRead{}, Error::make(name + ": " + h.error().text)};
  }
  return diskIO(**h, name);
}

DiskList readDisks(const Context& ctx, Cache& cache, const std::shared_ptr<Platform>& p) {
  DriveCalls calls;
  calls.reserve(kMaxDisks);
  for (int i = 0; i < kMaxDisks; ++i) {
    std::string name = "PhysicalDrive" + std::to_string(i);
    // The lambda holds the platform and the name by value, because a hung read can outlast this
    // call.
    auto call = cache.startDrive("disk " + name, [p, name]() -> std::pair<DriveResult, Error> {
      auto [r, err] = readDisk(*p, name);
      if (err) return {DriveResult(), err};
      return {DriveResult::of(std::move(r)), Error()};
    });
    // The name is moved only now, after the lambda has taken its copy.
    calls.emplace_back(std::move(name), std::move(call));
  }
  DiskList out;
  Error first;
  // All reads are already started here, so one slow drive does not delay the start of the others.
  const auto entered = awaitDrives(ctx, cache, calls, kDriveLimit);
  for (auto& [name, call] : calls) {
    auto r = waitDrive<DiskRead>(ctx, cache, *call, name, kDriveLimit, entered);
    if (!r) {
      // Once the context is done, any failure counts as a note.
      if (r.error().is(errDriveTimeout()) || ctx.done()) {
        out.notes.push_back(r.error());
      } else if (!first) {
        first = r.error();
      }
      continue;
    }
    if (!*r || (*r)->missing || (*r)->removable) continue;
    DiskRead& d = **r;
    // Keyed by drive name, as the idle counter is per drive.
    d.d.IOTimeMs = cache.busy().update(name, d.idle, cache.sinceStart());
    out.disks.push_back(std::move(d.d));
  }
  // One failing drive among working ones leaves no error; only an empty list reports the first
  // failure.
  if (out.disks.empty()) out.err = first;
  return out;
}

}  // namespace orv::win
