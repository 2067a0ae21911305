// IP address, network prefix and address-with-port values.
//
// Used by connection admission (peer address, /64 and /48 networks) and by
// the keys file's from= lists (address and CIDR patterns). The API below is
// stable; add to it, do not change it.
//
//   auto a = IPAddr::parse("fe80::1%eth0");        // Result<IPAddr>
//   a->zone() == "eth0"; a->isLinkLocalUnicast();
//   auto p = IPPrefix::parse("10.0.0.0/8");         // Result<IPPrefix>
//   p->isMasked();                                  // false for 10.0.0.1/8
//   p->contains(IPAddr::parse("10.1.2.3")->unmap());
//   auto ap = AddrPort::parse("[2001:db8::1%3]:22"); // Result<AddrPort>
//
// Rules:
// - IPv4 is dotted decimal, four decimal parts 0..255, no leading zeros.
// - IPv6 is RFC 4291 text (hex groups, one "::", an IPv4 tail), optionally
//   followed by "%zone" (non-empty). Text is formatted per RFC 5952:
//   lower case, the longest run of two or more zero groups as "::" (the
//   first on a tie); IPv4-mapped addresses print as "::ffff:1.2.3.4".
// - An IPv4-mapped IPv6 address stays IPv6 until unmap() is called; that is
//   where callers decide to treat it as IPv4. Nothing unmaps implicitly.
// - A prefix carries no zone; its length is decimal 0..32 or 0..128 without
//   sign or leading zeros. parse() keeps host bits (so a caller can refuse
//   them with isMasked()); of() and masked() clear them.
// - contains() needs the same family (IPv4 never contains IPv6 and the other
//   way round, mapped addresses included) and ignores the address's zone.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orv::agent {

class IPAddr {
 public:
  // The invalid (zero) address: valid() is false; prints as "invalid IP".
  IPAddr() = default;

  static Result<IPAddr> parse(std::string_view text);
  static IPAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr v4(const std::array<uint8_t, 4>& b);
  static IPAddr v6(const std::array<uint8_t, 16>& b, std::string zone = {});

  bool valid() const { return bits_ != 0; }
  bool is4() const { return bits_ == 32; }
  bool is6() const { return bits_ == 128; }
  // ::ffff:a.b.c.d
  bool is4in6() const;
  // 32 or 128; 0 when invalid.
  int bitLen() const { return bits_; }

  // IPv4-mapped IPv6 becomes IPv4 (its zone is dropped); others unchanged.
  IPAddr unmap() const;
  const std::string& zone() const { return zone_; }
  IPAddr withZone(std::string zone) const;  // no effect on IPv4
  IPAddr withoutZone() const { return withZone({}); }

  // fe80::/10 or 169.254.0.0/16.
  bool isLinkLocalUnicast() const;
  bool isLoopback() const;

  // The address bytes: 4 for IPv4 (in the first 4 entries), 16 for IPv6.
  const std::array<uint8_t, 16>& raw() const { return b_; }
  std::array<uint8_t, 4> as4() const { return {b_[0], b_[1], b_[2], b_[3]}; }
  std::array<uint8_t, 16> as16() const;  // IPv4 as ::ffff:a.b.c.d

  std::string toString() const;

  // Equal when family, bytes and zone are equal.
  bool operator==(const IPAddr& o) const = default;
  // Orders IPv4 before IPv6, then bytes, then zone.
  std::strong_ordering operator<=>(const IPAddr& o) const;

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t bits_ = 0;
  std::string zone_;
};

class IPPrefix {
 public:
  IPPrefix() = default;  // invalid

  // "addr/len"; no zone. Host bits are kept as written.
  static Result<IPPrefix> parse(std::string_view text);
  // The network of length bits that holds a (zone dropped, host bits cleared).
  // bits is clamped to 0..a.bitLen(); an invalid a gives an invalid prefix.
  static IPPrefix of(const IPAddr& a, int bits);

  bool valid() const { return addr_.valid(); }
  const IPAddr& addr() const { return addr_; }
  int bits() const { return bits_; }
  // No bits set beyond the prefix length.
  bool isMasked() const;
  IPPrefix masked() const { return of(addr_, bits_); }
  // An IPv4-mapped network of length 96 or more as the IPv4 network of its
  // last 32 bits (::ffff:10.0.0.0/104 is 10.0.0.0/8); others unchanged.
  IPPrefix unmap() const;
  bool contains(const IPAddr& a) const;

  // "2001:db8:1:2::/64"
  std::string toString() const;
  bool operator==(const IPPrefix& o) const = default;

 private:
  IPAddr addr_;
  int bits_ = 0;
};

struct AddrPort {
  IPAddr addr;
  uint16_t port = 0;

  // "1.2.3.4:5" or "[2001:db8::1]:5" / "[fe80::1%eth0]:5". IPv6 needs the
  // brackets, IPv4 must not have them; the port is decimal 0..65535.
  static Result<AddrPort> parse(std::string_view text);
  std::string toString() const;
  bool operator==(const AddrPort& o) const = default;
};

}  // namespace orv::agent
