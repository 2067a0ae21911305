#include "internal/orvagent/shared/netaddr.h"

#include <gtest/gtest.h>

using namespace orv::agent;

TEST(IPAddr, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* out;  // canonical text
    int bits;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4", 32},
      {"0.0.0.0", "0.0.0.0", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"1::", "1::", 128},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},     // first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 128},           // longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},  // one zero group stays
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 128},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7", 128},
      {"::FFFF:c000:0207", "::ffff:192.0.2.7", 128},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304", 128},
      {"fe80::1%eth0", "fe80::1%eth0", 128},
      {"fe80::1%3", "fe80::1%3", 128},
  };
  for (auto& c : cases) {
    auto a = IPAddr::parse(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->toString(), c.out) << c.in;
    EXPECT_EQ(a->bitLen(), c.bits) << c.in;
    auto again = IPAddr::parse(a->toString());
    ASSERT_TRUE(again) << c.out;
    EXPECT_EQ(*again, *a) << c.out;
  }
}

TEST(IPAddr, RejectsMalformed) {
  for (const char* bad : {"",
                          "1.2.3",
                          "1.2.3.4.5",
                          "1.2.3.256",
                          "01.2.3.4",
                          "1.2.3.4 ",
                          " 1.2.3.4",
                          "1..2.3",
                          "1.2.3.-4",
                          "a.b.c.d",
                          ":",
                          ":::",
                          "1:2",
                          "1:2:3:4:5:6:7:8:9",
                          "1::2::3",
                          ":1::",
                          "1::2:",
                          "12345::",
                          "g::1",
                          "::1%",
                          "1:2:3:4:5:6:7:8::",
                          "1:2:3:4:5:6:1.2.3.4:1",
                          "::1.2.3",
                          "::01.2.3.4",
                          "[::1]",
                          "1.2.3.4%eth0",
                          "1:2:3:4:5:6:7:1.2.3.4"})
    EXPECT_FALSE(IPAddr::parse(bad)) << bad;
  EXPECT_EQ(IPAddr::parse("x").error().text(), "invalid IP address \"x\"");
}

TEST(IPAddr, UnmapZoneAndClasses) {
  auto m = IPAddr::parse("::ffff:192.0.2.7%eth0").value();
  EXPECT_TRUE(m.is4in6());
  EXPECT_EQ(m.unmap(), IPAddr::v4(192, 0, 2, 7));
  EXPECT_EQ(m.unmap().toString(), "192.0.2.7");
  auto v6 = IPAddr::parse("2001:db8::1").value();
  EXPECT_EQ(v6.unmap(), v6);
  EXPECT_FALSE(v6.is4in6());

  auto z = IPAddr::parse("fe80::1%eth0").value();
  EXPECT_EQ(z.zone(), "eth0");
  EXPECT_NE(z, z.withoutZone());
  EXPECT_EQ(z.withoutZone().toString(), "fe80::1");
  EXPECT_TRUE(z.isLinkLocalUnicast());
  EXPECT_TRUE(IPAddr::parse("febf::1")->isLinkLocalUnicast());
  EXPECT_FALSE(IPAddr::parse("fec0::1")->isLinkLocalUnicast());
  EXPECT_TRUE(IPAddr::parse("169.254.1.1")->isLinkLocalUnicast());
  EXPECT_FALSE(IPAddr::parse("2001:db8::1")->isLinkLocalUnicast());
  EXPECT_TRUE(IPAddr::parse("127.1.2.3")->isLoopback());
  EXPECT_TRUE(IPAddr::parse("::1")->isLoopback());

  EXPECT_FALSE(IPAddr().valid());
  EXPECT_EQ(IPAddr().toString(), "invalid IP");
  EXPECT_LT(IPAddr::v4(9, 9, 9, 9), IPAddr::parse("::")->withoutZone());
  EXPECT_EQ(IPAddr::v4(1, 2, 3, 4).as16(), IPAddr::parse("::ffff:1.2.3.4")->raw());
}

TEST(IPPrefix, ParseMaskContains) {
  struct Case {
    const char* in;
    const char* text;
    bool masked;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", true},
      {"10.0.0.1/8", "10.0.0.1/8", false},
      {"0.0.0.0/0", "0.0.0.0/0", true},
      {"1.2.3.4/32", "1.2.3.4/32", true},
      {"2001:db8::/32", "2001:db8::/32", true},
      {"2001:db8::1/64", "2001:db8::1/64", false},
      {"::/0", "::/0", true},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104", true},
      {"::ffff:0:0/95", "::ffff:0.0.0.0/95", false},
  };
  for (auto& c : cases) {
    auto p = IPPrefix::parse(c.in);
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(p->toString(), c.text) << c.in;
    EXPECT_EQ(p->isMasked(), c.masked) << c.in;
  }
  for (const char* bad :
       {"10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/08",
        "10.0.0.0/8/8", "::/129", "fe80::%eth0/64", "x/8", "10.0.0.0/ 8"})
    EXPECT_FALSE(IPPrefix::parse(bad)) << bad;
  EXPECT_EQ(IPPrefix::parse("fe80::%1/64").error().text(), "invalid network \"fe80::%1/64\"");

  auto net8 = IPPrefix::parse("10.0.0.0/8").value();
  EXPECT_TRUE(net8.contains(IPAddr::v4(10, 255, 0, 1)));
  EXPECT_FALSE(net8.contains(IPAddr::v4(11, 0, 0, 0)));
  // Families never mix: the mapped form must be unmapped by the caller.
  auto mapped = IPAddr::parse("::ffff:10.1.2.3").value();
  EXPECT_FALSE(net8.contains(mapped));
  EXPECT_TRUE(net8.contains(mapped.unmap()));
  auto mapped104 = IPPrefix::parse("::ffff:10.0.0.0/104").value();
  EXPECT_TRUE(mapped104.contains(mapped));
  EXPECT_FALSE(mapped104.contains(IPAddr::v4(10, 1, 2, 3)));
  EXPECT_TRUE(IPPrefix::parse("0.0.0.0/0")->contains(IPAddr::v4(1, 2, 3, 4)));
  EXPECT_FALSE(IPPrefix::parse("::/0")->contains(IPAddr::v4(1, 2, 3, 4)));
  // The address's zone does not matter to a network.
  EXPECT_TRUE(IPPrefix::parse("fe80::/10")->contains(IPAddr::parse("fe80::1%eth0").value()));
  // Mapped networks as IPv4 networks.
  EXPECT_EQ(mapped104.unmap(), net8);
  EXPECT_EQ(IPPrefix::parse("::ffff:10.1.2.3/128")->unmap().toString(), "10.1.2.3/32");
  EXPECT_EQ(IPPrefix::parse("::ffff:0:0/95")->unmap().toString(), "::ffff:0.0.0.0/95");
  EXPECT_EQ(IPPrefix::parse("2001:db8::/32")->unmap().toString(), "2001:db8::/32");
  // A non-masked prefix contains what its masked form contains.
  EXPECT_TRUE(IPPrefix::parse("10.0.0.1/8")->contains(IPAddr::v4(10, 9, 9, 9)));
}

TEST(IPPrefix, Of) {
  struct Case {
    const char* addr;
    int bits;
    const char* text;
  } cases[] = {
      {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3:4:5:6", 48, "2001:db8:1::/48"},
      {"2001:db8:1:2:3:4:5:6", 63, "2001:db8:1:2::/63"},
      {"2001:db8:1:3:3:4:5:6", 63, "2001:db8:1:2::/63"},
      {"fe80::1%eth0", 64, "fe80::/64"},
      {"192.168.77.9", 20, "192.168.64.0/20"},
      {"192.168.77.9", 0, "0.0.0.0/0"},
      {"192.168.77.9", 99, "192.168.77.9/32"},
  };
  for (auto& c : cases) {
    auto p = IPPrefix::of(IPAddr::parse(c.addr).value(), c.bits);
    EXPECT_EQ(p.toString(), c.text) << c.addr << "/" << c.bits;
    EXPECT_TRUE(p.isMasked());
  }
  EXPECT_FALSE(IPPrefix::of(IPAddr(), 8).valid());
}

TEST(AddrPort, Parse) {
  struct Case {
    const char* in;
    const char* addr;
    int port;
  } cases[] = {
      {"1.2.3.4:5", "1.2.3.4", 5},
      {"[2001:db8::1]:22", "2001:db8::1", 22},
      {"[fe80::1%eth0]:65535", "fe80::1%eth0", 65535},
      {"[::ffff:192.0.2.7]:0", "::ffff:192.0.2.7", 0},
      {"1.2.3.4:0080", "1.2.3.4", 80},
  };
  for (auto& c : cases) {
    auto ap = AddrPort::parse(c.in);
    ASSERT_TRUE(ap) << c.in;
    EXPECT_EQ(ap->addr.toString(), c.addr) << c.in;
    EXPECT_EQ(ap->port, c.port) << c.in;
  }
  for (const char* bad :
       {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:-1", "1.2.3.4:x", "2001:db8::1:22",
        "[1.2.3.4]:5", "[2001:db8::1]", "[2001:db8::1:5", "host:22", ":22", "[]:22"})
    EXPECT_FALSE(AddrPort::parse(bad)) << bad;
  EXPECT_EQ(AddrPort::parse("[2001:db8::1]:22")->toString(), "[2001:db8::1]:22");
  EXPECT_EQ(AddrPort::parse("1.2.3.4:5")->toString(), "1.2.3.4:5");
}
