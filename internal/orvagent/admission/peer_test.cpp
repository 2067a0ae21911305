#include "internal/orvagent/admission/peer.h"

#include <gtest/gtest.h>

using namespace orv::agent;

TEST(PeerOf, AddressNetworkGroup) {
  struct Case {
    const char* remote;
    const char* ip;
    const char* net;
    const char* grp;
  } cases[] = {
      {"192.0.2.7:50000", "192.0.2.7", "192.0.2.7", ""},
      {"[::ffff:192.0.2.7]:50000", "192.0.2.7", "192.0.2.7", ""},
      {"[2001:db8:1:2:3:4:5:6]:22", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"[2001:DB8:1:2::9]:22", "2001:db8:1:2::9", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"[fe80::1%3]:22", "fe80::1", "fe80::/64", "fe80::/48"},
      {"[::1]:22", "::1", "::/64", "::/48"},
      // Not an address and port: the whole text, no group.
      {"pipe:1", "pipe:1", "pipe:1", ""},
      {"", "", "", ""},
      {"192.0.2.7", "192.0.2.7", "192.0.2.7", ""},
  };
  for (auto& c : cases) {
    Peer p = peerOf(c.remote);
    EXPECT_EQ(p.ip, c.ip) << c.remote;
    EXPECT_EQ(p.net, c.net) << c.remote;
    EXPECT_EQ(p.grp, c.grp) << c.remote;
  }
  EXPECT_FALSE(peerOf("pipe:1").addr.valid());
  EXPECT_TRUE(peerOf("[::ffff:192.0.2.7]:1").addr.is4());
  // The zone is dropped from the texts but kept on the address for from= lists.
  EXPECT_EQ(peerOf("[fe80::1%eth0]:22").addr.zone(), "eth0");
}
