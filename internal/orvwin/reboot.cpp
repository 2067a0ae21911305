#include "internal/base/text.h"
#include "internal/orvproto/hint.h"
#include "internal/orvwin/readers.h"
#include "internal/orvwin/text.h"
#include "internal/sys/env.h"
#include "internal/sys/fs.h"

namespace orv::win {

namespace {
constexpr const char* kWindowsUpdateKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired";
constexpr const char* kCbsKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending";
constexpr const char* kSessionManagerKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr uint32_t kRegMultiSz = 7;
// Longest rename target shown whole; a longer one keeps its last
// kTargetTail bytes behind "…".
constexpr size_t kMaxTarget = 120;
constexpr size_t kTargetTail = 119;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
}  // namespace

std::vector<std::string> parseMultiString(ByteView data) {
  std::u16string units;
  units.reserve(data.size() / 2);
  for (size_t i = 0; i + 1 < data.size(); i += 2)
    units.push_back(char16_t(data[i] | data[i + 1] << 8));
  // One zero unit ends the list; every other one ends an entry.
  if (!units.empty() && units.back() == 0) units.pop_back();
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    if (units[i] == 0) {
      out.push_back(fromUtf16(std::u16string_view(units).substr(from, i - from)));
      from = i + 1;
    }
  }
  if (from < units.size()) out.push_back(fromUtf16(std::u16string_view(units).substr(from)));
  return out;
}

std::pair<int64_t, std::string> pendingRenames(const std::vector<std::string>& list) {
  int64_t count = 0;
  std::string kept;
  for (size_t i = 0; i + 1 < list.size(); i += 2) {
    if (trimSpace(list[i]).empty() || trimSpace(list[i + 1]).empty()) continue;
    ++count;
    if (!kept.empty()) continue;
    // Cut before cleaning: the end of a long path is the part worth showing,
    // and cleaning alone would cut it at the front.
    std::string_view t = trimSpace(list[i + 1]);
    if (t.starts_with("!")) t.remove_prefix(1);
    if (t.starts_with("\\??\\")) t.remove_prefix(4);
    if (t.size() > kMaxTarget) {
      // Cut at a character boundary so that the text stays valid UTF-8.
      kept = clip(std::string(kEllipsis) + std::string(utf8Tail(t, kTargetTail)));
    } else {
      kept = clip(t);
    }
  }
  return {count, kept};
}

RebootSources readReboot(Platform& p) {
  RebootSources r;
  r.windowsUpdate = p.regKeyExists(kWindowsUpdateKey);
  r.cbs = p.regKeyExists(kCbsKey);
  auto v = p.regQueryValue(kSessionManagerKey, "PendingFileRenameOperations");
  if (!v) return r;
  if (v->type != kRegMultiSz) {
    r.renames = 1;
    return r;
  }
  auto [n, target] = pendingRenames(parseMultiString(v->data));
  r.renames = n;
  r.target = std::move(target);
  return r;
}

proto::Reboot rebootFrom(const RebootSources& src, bool updateReboot) {
  proto::Reboot r;
  if (src.windowsUpdate || updateReboot) r.Packages.push_back("Windows Update");
  if (src.cbs) r.Packages.push_back(proto::Hint("reboot_cbs"));
  if (src.renames > 0) {
    r.Packages.push_back(clip(proto::Hint(
        "reboot_rename", {std::to_string(src.renames), src.target.empty() ? "?" : src.target})));
  }
  r.Required = !r.Packages.empty();
  return r;
}

}  // namespace orv::win
