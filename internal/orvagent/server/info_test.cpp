#include "internal/orvagent/server/info.h"

#include <gtest/gtest.h>

#include "internal/orvagent/server/hostfacts_test.h"

namespace orv::agent {
namespace {

using namespace srvtest;

TEST(Info, WindowsName) {
  struct Case {
    std::string product, display;
    uint32_t build;
    uint8_t type;
    std::string want;
  };
  std::vector<Case> cases = {
      {"Windows 10 Pro", "23H2", 22631, 1, "Windows 11 Pro 23H2"},
      {"Windows 10 Pro", "22H2", 19045, 1, "Windows 10 Pro 22H2"},
      {"Windows 10 Pro", "", 22000, 1, "Windows 11 Pro"},
      {"Windows Server 2022 Standard", "21H2", 20348, 3, "Windows Server 2022 Standard 21H2"},
      {"Windows 10 Enterprise", "", 26100, 3,
       "Windows 10 Enterprise"},  // server product type keeps its name
      {"  ", "  ", 1, 1, "Windows"},
      {"", "24H2", 26100, 1, "Windows 24H2"},
      {" Windows 10 Home\t", " 23H2 ", 22631, 1, "Windows 11 Home 23H2"},
      {"Windows\x01 7", "", 7601, 1, "Windows 7"},
      {std::string(120, 'W'), "", 1, 1, std::string(100, 'W')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(windowsName(c.product, c.display, c.build, c.type), c.want) << c.product;
}

TEST(Info, HostFactsAndJsonOrder) {
  Info i;
  i.Version = "1.0.0";
  fillHostInfo(i, win11Facts(), 1767225600000);
  EXPECT_EQ(i.Platform, "Windows 11 Pro 23H2");
  EXPECT_EQ(i.Kernel, "10.0.22631.4317");
  EXPECT_EQ(i.BootTime, 1767225600 - 3600);
  i.Caps = {"cpu", "local"};
  EXPECT_EQ(
      *encodeJSON(i),
      R"({"v":1,"agent":"orvik-agent","version":"1.0.0","os":"windows","arch":"amd64","hostname":"host1",)"
      R"("platform":"Windows 11 Pro 23H2","kernel":"10.0.22631.4317","caps":["cpu","local"],"boot":1767222000})");

  // Nothing known: the optional members are left out, the host name stays.
  Info e;
  e.Version = "1.0.0";
  sys::HostFacts none;
  fillHostInfo(e, none, 1767225600000);
  EXPECT_EQ(e.Kernel, "");
  EXPECT_EQ(
      *encodeJSON(e),
      R"({"v":1,"agent":"orvik-agent","version":"1.0.0","os":"windows","arch":"amd64","hostname":"",)"
      R"("platform":"Windows"})");

  // Without UBR the kernel has three numbers; other systems give their texts.
  sys::HostFacts f = win11Facts();
  f.ubr = 0;
  fillHostInfo(e, f, 1767225600000);
  EXPECT_EQ(e.Kernel, "10.0.22631");
  sys::HostFacts lin;
  lin.platform = "Debian GNU/Linux 12 (bookworm)";
  lin.kernel = "6.1.0-18-amd64";
  fillHostInfo(e, lin, 1767225600000);
  EXPECT_EQ(e.Platform, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(e.Kernel, "6.1.0-18-amd64");
  EXPECT_EQ(e.BootTime, 0);
}

TEST(Info, RealHostFacts) {
  sys::HostFacts f = sys::hostFacts();
  EXPECT_FALSE(f.hostname.empty());
  EXPECT_GT(f.uptimeMs, 0u);
}

}  // namespace
}  // namespace orv::agent
