// The identity of a connecting peer as admission sees it: its address, the
// network it is charged to and, for IPv6, the larger block around that.
#pragma once

#include <string>
#include <string_view>

#include "internal/orvagent/shared/netaddr.h"

namespace orv::agent {

struct Peer {
  // The address as text: IPv4-mapped IPv6 as IPv4, no zone. When the remote
  // address text does not read as address and port, the whole text.
  std::string ip;
  // IPv4: the same as ip. IPv6: the /64 holding it ("2001:db8:1:2::/64").
  std::string net;
  // IPv4 and unreadable addresses: empty. IPv6: the /48 ("2001:db8:1::/48").
  std::string grp;
  // The parsed address (mapped form unmapped, zone kept for from= matching);
  // invalid when the remote text did not read.
  IPAddr addr;

  bool operator==(const Peer&) const = default;
};

// remote is a TCP peer address, "1.2.3.4:5" or "[2001:db8::1%3]:5".
Peer peerOf(std::string_view remote);

}  // namespace orv::agent
