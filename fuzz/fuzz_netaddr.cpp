// Address, prefix and address-with-port texts (from= patterns, peers, push
// addresses): whatever parses prints in a form that parses to the same
// value, and prefixes contain what they should.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/orvagent/shared/netaddr.h"

using namespace orv::agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto a = IPAddr::parse(text)) {
    if (!a->valid()) __builtin_trap();
    auto again = IPAddr::parse(a->toString());
    if (!again || !(*again == *a)) __builtin_trap();
    IPAddr u = a->unmap();
    if (a->is4in6() ? !u.is4() : !(u == *a)) __builtin_trap();
    if (!IPPrefix::of(*a, a->bitLen()).contains(*a)) __builtin_trap();
    if (!IPPrefix::of(*a, 0).contains(*a)) __builtin_trap();
  }

  if (auto p = IPPrefix::parse(text)) {
    if (!p->valid() || !p->addr().zone().empty()) __builtin_trap();
    auto again = IPPrefix::parse(p->toString());
    if (!again || !(*again == *p)) __builtin_trap();
    IPPrefix m = p->masked();
    if (!m.isMasked() || m.bits() != p->bits()) __builtin_trap();
    // A prefix holds its own address, whatever its host bits.
    if (!p->contains(p->addr()) || !m.contains(p->addr())) __builtin_trap();
    if (p->isMasked() && !(m == *p)) __builtin_trap();
    (void)p->unmap();
  }

  if (auto ap = AddrPort::parse(text)) {
    auto again = AddrPort::parse(ap->toString());
    if (!again || !(*again == *ap)) __builtin_trap();
  }
  return 0;
}
