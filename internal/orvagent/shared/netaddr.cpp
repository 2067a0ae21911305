#include "internal/orvagent/shared/netaddr.h"

#include <cstdio>

#include "internal/base/error.h"

namespace orv::agent {

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal, exactly four parts, no leading zeros.
bool parse4(std::string_view s, uint8_t out[4]) {
  size_t i = 0;
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      i++;
    }
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 4) {
      v = v * 10 + unsigned(s[i] - '0');
      i++;
    }
    size_t n = i - start;
    if (n == 0 || n > 3 || v > 255) return false;
    if (n > 1 && s[start] == '0') return false;
    out[part] = uint8_t(v);
  }
  return i == s.size();
}

// RFC 4291 text without zone.
bool parse6(std::string_view s, uint8_t out[16]) {
  uint8_t b[16] = {};
  int n = 0;          // bytes written
  int ellipsis = -1;  // byte index where "::" stands
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) {
      std::fill(out, out + 16, 0);
      return true;
    }
  }
  while (i < s.size()) {
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && hexVal(s[i]) >= 0 && i - start < 5) {
      v = (v << 4) | unsigned(hexVal(s[i]));
      i++;
    }
    size_t digits = i - start;
    if (digits == 0 || digits > 4) return false;
    if (i < s.size() && s[i] == '.') {
      // IPv4 tail: must be the last 4 bytes.
      if (ellipsis < 0 && n != 12) return false;
      if (n + 4 > 16) return false;
      uint8_t v4[4];
      if (!parse4(s.substr(start), v4)) return false;
      for (int k = 0; k < 4; k++) b[n++] = v4[k];
      i = s.size();
      break;
    }
    if (n + 2 > 16) return false;
    b[n++] = uint8_t(v >> 8);
    b[n++] = uint8_t(v);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    i++;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      i++;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // trailing single colon
    }
  }
  if (ellipsis < 0) {
    if (n != 16) return false;
  } else {
    if (n >= 16) return false;  // "::" must stand for at least one group
    int tail = n - ellipsis;
    int gap = 16 - n;
    for (int k = tail - 1; k >= 0; k--) b[ellipsis + gap + k] = b[ellipsis + k];
    for (int k = 0; k < gap; k++) b[ellipsis + k] = 0;
  }
  std::copy(b, b + 16, out);
  return true;
}

std::string format4(const uint8_t* b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

std::string format6(const std::array<uint8_t, 16>& b) {
  uint16_t g[8];
  for (int k = 0; k < 8; k++) g[k] = uint16_t(b[2 * k] << 8 | b[2 * k + 1]);
  // Longest run of zero groups, at least two long; the first wins a tie.
  int bestStart = -1, bestLen = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      k++;
      continue;
    }
    int s = k;
    while (k < 8 && g[k] == 0) k++;
    if (k - s > bestLen) {
      bestStart = s;
      bestLen = k - s;
    }
  }
  if (bestLen < 2) bestStart = -1;
  std::string out;
  char buf[8];
  for (int k = 0; k < 8; k++) {
    if (k == bestStart) {
      out += "::";
      k += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[k]);
    out += buf;
  }
  return out;
}

// Decimal 0..max without sign or leading zeros.
bool parseDecimal(std::string_view s, unsigned max, unsigned& out) {
  if (s.empty() || s.size() > 5) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  unsigned v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

}  // namespace

Result<IPAddr> IPAddr::parse(std::string_view text) {
  auto bad = [&] { return fail(strf("invalid IP address %s", quote(text).c_str())); };
  if (text.find(':') == std::string_view::npos) {
    uint8_t b[4];
    if (!parse4(text, b)) return bad();
    return v4(b[0], b[1], b[2], b[3]);
  }
  std::string_view body = text;
  std::string zone;
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    body = text.substr(0, pct);
    zone = std::string(text.substr(pct + 1));
    if (zone.empty()) return bad();
  }
  std::array<uint8_t, 16> b{};
  if (!parse6(body, b.data())) return bad();
  return v6(b, std::move(zone));
}

IPAddr IPAddr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr r;
  r.b_[0] = a;
  r.b_[1] = b;
  r.b_[2] = c;
  r.b_[3] = d;
  r.bits_ = 32;
  return r;
}

IPAddr IPAddr::v4(const std::array<uint8_t, 4>& b) { return v4(b[0], b[1], b[2], b[3]); }

IPAddr IPAddr::v6(const std::array<uint8_t, 16>& b, std::string zone) {
  IPAddr r;
  r.b_ = b;
  r.bits_ = 128;
  r.zone_ = std::move(zone);
  return r;
}

bool IPAddr::is4in6() const {
  return is6() && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), b_.begin());
}

IPAddr IPAddr::unmap() const {
  if (!is4in6()) return *this;
  return v4(b_[12], b_[13], b_[14], b_[15]);
}

IPAddr IPAddr::withZone(std::string zone) const {
  IPAddr r = *this;
  if (is6()) r.zone_ = std::move(zone);
  return r;
}

bool IPAddr::isLinkLocalUnicast() const {
  if (is4()) return b_[0] == 169 && b_[1] == 254;
  if (is6()) return b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
  return false;
}

bool IPAddr::isLoopback() const {
  if (is4()) return b_[0] == 127;
  if (is6()) {
    for (int k = 0; k < 15; k++)
      if (b_[k] != 0) return false;
    return b_[15] == 1;
  }
  return false;
}

std::array<uint8_t, 16> IPAddr::as16() const {
  if (!is4()) return b_;
  std::array<uint8_t, 16> r{};
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), r.begin());
  for (int k = 0; k < 4; k++) r[12 + k] = b_[k];
  return r;
}

std::string IPAddr::toString() const {
  if (is4()) return format4(b_.data());
  if (!is6()) return "invalid IP";
  std::string s = is4in6() ? "::ffff:" + format4(b_.data() + 12) : format6(b_);
  if (!zone_.empty()) s += "%" + zone_;
  return s;
}

std::strong_ordering IPAddr::operator<=>(const IPAddr& o) const {
  if (auto c = bits_ <=> o.bits_; c != 0) return c;
  if (auto c = b_ <=> o.b_; c != 0) return c;
  return zone_ <=> o.zone_;
}

Result<IPPrefix> IPPrefix::parse(std::string_view text) {
  auto bad = [&] { return fail(strf("invalid network %s", quote(text).c_str())); };
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return bad();
  std::string_view a = text.substr(0, slash);
  if (a.find('%') != std::string_view::npos) return bad();
  auto addr = IPAddr::parse(a);
  if (!addr) return bad();
  unsigned bits;
  if (!parseDecimal(text.substr(slash + 1), unsigned(addr->bitLen()), bits)) return bad();
  IPPrefix p;
  p.addr_ = *addr;
  p.bits_ = int(bits);
  return p;
}

IPPrefix IPPrefix::of(const IPAddr& a, int bits) {
  IPPrefix p;
  if (!a.valid()) return p;
  if (bits < 0) bits = 0;
  if (bits > a.bitLen()) bits = a.bitLen();
  std::array<uint8_t, 16> b = a.raw();
  int bytes = a.bitLen() / 8;
  for (int k = 0; k < bytes; k++) {
    int keep = bits - k * 8;
    if (keep >= 8) continue;
    b[k] = keep <= 0 ? 0 : uint8_t(b[k] & (0xff << (8 - keep)));
  }
  p.addr_ = a.is4() ? IPAddr::v4(b[0], b[1], b[2], b[3]) : IPAddr::v6(b);
  p.bits_ = bits;
  return p;
}

IPPrefix IPPrefix::unmap() const {
  if (!addr_.is4in6() || bits_ < 96) return *this;
  IPPrefix p;
  p.addr_ = addr_.unmap();
  p.bits_ = bits_ - 96;
  return p;
}

bool IPPrefix::isMasked() const { return valid() && of(addr_, bits_).addr_ == addr_; }

bool IPPrefix::contains(const IPAddr& a) const {
  if (!valid() || !a.valid() || a.bitLen() != addr_.bitLen()) return false;
  return of(a, bits_).addr_ == of(addr_, bits_).addr_;
}

std::string IPPrefix::toString() const {
  if (!valid()) return "invalid Prefix";
  return addr_.toString() + "/" + std::to_string(bits_);
}

Result<AddrPort> AddrPort::parse(std::string_view text) {
  auto bad = [&] { return fail(strf("invalid address %s", quote(text).c_str())); };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto ip = IPAddr::parse(host);
  if (!ip) return bad();
  if (ip->is6() != bracketed) return bad();
  unsigned port;
  if (!parseDecimal(text.substr(colon + 1), 65535, port)) {
    // Leading zeros in a port are harmless; only the range and digits matter.
    std::string_view ps = text.substr(colon + 1);
    while (ps.size() > 1 && ps[0] == '0') ps.remove_prefix(1);
    if (!parseDecimal(ps, 65535, port)) return bad();
  }
  return AddrPort{*ip, uint16_t(port)};
}

std::string AddrPort::toString() const {
  std::string h = addr.is6() ? "[" + addr.toString() + "]" : addr.toString();
  return h + ":" + std::to_string(port);
}

}  // namespace orv::agent
