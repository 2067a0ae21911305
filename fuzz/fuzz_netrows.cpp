// The network figures of both platforms: the Windows interface table
// (whatever rows the system gives) and the Linux interface files under
// /sys/class/net (whatever they hold). Any input gives a bounded list of
// interfaces with names that are clean text, each name once.
// The first byte picks the platform; the rest are the rows or the files.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/input.h"
#include "internal/orvwin/fake/platform_fake.h"
#include "internal/orvwin/posix/procfs.h"
#include "internal/orvwin/readers.h"

using namespace orv;
using namespace orv::win;

namespace {

IfRow windowsRow(fuzz::Input& in) {
  IfRow r;
  std::string alias = in.text();
  for (size_t i = 0; i + 1 < alias.size(); i += 2)
    r.alias += char16_t(uint8_t(alias[i]) | uint8_t(alias[i + 1]) << 8);
  uint8_t bits = in.byte();
  r.type = in.byte();
  if (bits & 0x80) r.type = 24 + (bits & 0x7F);
  r.filterInterface = bits & 1;
  r.hardwareInterface = bits & 2;
  r.connectorPresent = bits & 4;
  r.operStatus = (bits >> 3) & 3;
  r.mtu = uint32_t(in.u64());
  r.inOctets = in.u64();
  r.outOctets = in.u64();
  r.inUcastPkts = in.u64();
  r.inNUcastPkts = in.u64();
  r.transmitLinkSpeed = in.u64();
  r.receiveLinkSpeed = in.u64();
  r.physicalAddressLength = in.byte();
  std::string mac = in.bytes(32);
  for (size_t i = 0; i < mac.size(); ++i) r.physicalAddress[i] = uint8_t(mac[i]);
  return r;
}

// The files of one interface, each the next text of the input.
IfRow linuxRow(fuzz::Input& in) {
  static const char* files[] = {"type",
                                "operstate",
                                "flags",
                                "mtu",
                                "speed",
                                "address",
                                "statistics/rx_bytes",
                                "statistics/tx_bytes",
                                "statistics/rx_packets",
                                "statistics/rx_errors"};
  std::map<std::string, std::string> content;
  uint8_t absent = in.byte();
  for (size_t i = 0; i < std::size(files); ++i) {
    std::string t = in.text();
    if (!(absent & (1u << (i % 8)))) content[files[i]] = t;
  }
  IfRow r = ifRowFromSysfs(absent & 1, [&](const std::string& f) -> std::optional<std::string> {
    auto it = content.find(f);
    if (it == content.end()) return std::nullopt;
    return it->second;
  });
  std::string name = in.text();
  for (unsigned char c : name) r.alias += char16_t(c);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  bool linux = in.byte() & 1;
  FakePlatform p;
  std::vector<IfRow> rows;
  while (!in.empty() && rows.size() < 300) rows.push_back(linux ? linuxRow(in) : windowsRow(in));
  p.ifs = rows;
  auto nets = readNet(p);
  if (!nets) __builtin_trap();
  std::set<std::string> names;
  for (const auto& n : *nets) {
    if (n.Name.empty() || !names.insert(n.Name).second || n.MTU < 0 || n.SpeedMbit < 0)
      __builtin_trap();
  }
  return 0;
}
