#include <algorithm>
#include <set>

#include "internal/orvwin/readers.h"
#include "internal/orvwin/text.h"

namespace orv::win {

namespace {
constexpr uint32_t kIfSoftwareLoopback = 24;
constexpr uint32_t kIfTunnel = 131;
constexpr uint32_t kOperUp = 1;
constexpr size_t kMaxIfs = 512;
constexpr int64_t kMaxMTU = 1048576;
}  // namespace

std::string macString(ByteView b) {
  if (b.empty() || b.size() > 8) return {};
  if (std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; })) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += ':';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

Result<std::vector<proto::NetIf>> readNet(Platform& p) {
  auto rows = p.ifTable();
  if (!rows) return fail("GetIfTable2Ex: " + rows.error().text);
  std::vector<proto::NetIf> out;
  std::set<std::string> seen;
  for (const IfRow& r : *rows) {
    if (out.size() >= kMaxIfs) break;
    if (r.filterInterface || r.type == kIfSoftwareLoopback || r.type == kIfTunnel) continue;
    proto::NetIf n;
    n.Kind = r.hardwareInterface && r.connectorPresent ? "physical" : "virtual";
    n.Up = r.operStatus == kOperUp;
    if (n.Kind == "virtual" && !n.Up) continue;
    std::u16string_view alias(r.alias);
    if (alias.size() > 257) alias = alias.substr(0, 257);
    n.Name = clip(fromUtf16(alias));
    if (n.Name.empty() || !seen.insert(n.Name).second) continue;
    n.MTU = std::min<int64_t>(r.mtu, kMaxMTU);
    n.RxBytes = r.inOctets;
    n.TxBytes = r.outOctets;
    n.RxPackets = r.inUcastPkts + r.inNUcastPkts;
    n.TxPackets = r.outUcastPkts + r.outNUcastPkts;
    n.RxErrors = r.inErrors;
    n.TxErrors = r.outErrors;
    n.RxDropped = r.inDiscards;
    n.TxDropped = r.outDiscards;
    if (n.Up) {
      uint64_t bps = std::max(r.transmitLinkSpeed, r.receiveLinkSpeed);
      n.SpeedMbit = bps > 0 && bps < 10000000000000ull ? int64_t(bps / 1000000) : 0;
    }
    if (r.physicalAddressLength >= 1 && r.physicalAddressLength <= 32) {
      n.MAC = macString(ByteView(r.physicalAddress.data(), r.physicalAddressLength));
    }
    out.push_back(std::move(n));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const proto::NetIf& a, const proto::NetIf& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace orv::win
