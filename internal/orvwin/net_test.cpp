#include <gtest/gtest.h>

#include "internal/orvwin/fake/platform_fake.h"
#include "internal/orvwin/readers.h"

namespace orv::win {
namespace {

IfRow row(std::u16string alias, bool hw, uint32_t oper, uint32_t type = 6) {
  IfRow r;
  r.alias = std::move(alias);
  r.type = type;
  r.hardwareInterface = hw;
  r.connectorPresent = hw;
  r.operStatus = oper;
  r.mtu = 1500;
  r.transmitLinkSpeed = r.receiveLinkSpeed = 1000000000;
  r.physicalAddressLength = 6;
  r.physicalAddress = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  return r;
}

TEST(MacString, Table) {
  struct Case {
    Bytes in;
    const char* want;
  } cases[] = {
      {{0x00, 0x1a, 0xff}, "00:1a:ff"},
      {{0, 0, 0, 0, 0, 0}, ""},
      {{}, ""},
      {Bytes(9, 1), ""},
      {Bytes(8, 0xab), "ab:ab:ab:ab:ab:ab:ab:ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(macString(c.in), c.want);
}

TEST(ReadNet, FiltersAndFields) {
  FakePlatform p;
  IfRow eth = row(u"Ethernet", true, 1);
  eth.inOctets = 10;
  eth.outOctets = 20;
  eth.inUcastPkts = 3;
  eth.inNUcastPkts = 4;
  eth.outUcastPkts = 5;
  eth.outNUcastPkts = 6;
  eth.inErrors = 7;
  eth.outErrors = 8;
  eth.inDiscards = 9;
  eth.outDiscards = 10;
  IfRow wifiDown = row(u"Wi-Fi", true, 2);
  IfRow vswitchDown = row(u"vEthernet (Default Switch)", false, 2);
  IfRow vpnUp = row(u"VPN", false, 1);
  vpnUp.transmitLinkSpeed = vpnUp.receiveLinkSpeed = ~0ull;  // unknown speed
  IfRow loop = row(u"Loopback Pseudo-Interface 1", false, 1, 24);
  IfRow tunnel = row(u"Teredo", false, 1, 131);
  IfRow filter = row(u"Ethernet-WFP", true, 1);
  filter.filterInterface = true;
  IfRow dup = row(u"Ethernet", true, 1);
  dup.mtu = 9000;
  IfRow noName = row(u"  ", true, 1);
  IfRow zeroMac = row(u"Bridge", true, 1);
  zeroMac.physicalAddress = {};
  zeroMac.mtu = 0xFFFFFFFF;
  IfRow oneConn = row(u"Half", true, 1);
  oneConn.connectorPresent = false;  // hardware without a connector counts as virtual
  p.ifs = std::vector<IfRow>{zeroMac, eth,    wifiDown, vswitchDown, vpnUp,  loop,
                             tunnel,  filter, dup,      noName,      oneConn};

  auto net = readNet(p);
  ASSERT_TRUE(net);
  std::vector<std::string> names;
  for (const auto& n : *net) names.push_back(n.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Bridge", "Ethernet", "Half", "VPN", "Wi-Fi"}));

  const auto& e = (*net)[1];
  EXPECT_EQ(e.Kind, "physical");
  EXPECT_TRUE(e.Up);
  EXPECT_EQ(e.SpeedMbit, 1000);
  EXPECT_EQ(e.MTU, 1500);  // the first row of that name, not the duplicate
  EXPECT_EQ(e.MAC, "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(e.RxBytes, 10u);
  EXPECT_EQ(e.TxBytes, 20u);
  EXPECT_EQ(e.RxPackets, 7u);
  EXPECT_EQ(e.TxPackets, 11u);
  EXPECT_EQ(e.RxErrors, 7u);
  EXPECT_EQ(e.TxErrors, 8u);
  EXPECT_EQ(e.RxDropped, 9u);
  EXPECT_EQ(e.TxDropped, 10u);

  EXPECT_EQ((*net)[0].MAC, "");
  EXPECT_EQ((*net)[0].MTU, 1048576);
  EXPECT_EQ((*net)[2].Kind, "virtual");
  EXPECT_EQ((*net)[3].SpeedMbit, 0);
  const auto& wifi = (*net)[4];
  EXPECT_FALSE(wifi.Up);
  EXPECT_EQ(wifi.SpeedMbit, 0);
  EXPECT_EQ(wifi.Kind, "physical");
}

TEST(ReadNet, AliasIsClippedAndCapped) {
  FakePlatform p;
  std::u16string bad = u"LAN";
  bad += char16_t(0xDC00);  // lone low surrogate
  bad += u"\t1";
  p.ifs = std::vector<IfRow>{row(bad, true, 1), row(std::u16string(400, u'x'), true, 1)};
  auto net = readNet(p);
  ASSERT_TRUE(net);
  ASSERT_EQ(net->size(), 2u);
  EXPECT_EQ((*net)[0].Name, "LAN? 1");
  EXPECT_EQ((*net)[1].Name, std::string(257, 'x'));
}

TEST(ReadNet, AtMost512AndTableError) {
  FakePlatform p;
  std::vector<IfRow> many;
  for (int i = 0; i < 600; ++i)
    many.push_back(row(u"if" + std::u16string(1, char16_t(0x4e00 + i)), true, 1));
  p.ifs = many;
  auto net = readNet(p);
  ASSERT_TRUE(net);
  EXPECT_EQ(net->size(), 512u);

  p.ifs = osFail(50, "The request is not supported.");
  net = readNet(p);
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().text(), "GetIfTable2Ex: The request is not supported.");
}

}  // namespace
}  // namespace orv::win
