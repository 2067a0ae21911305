#include "internal/orvagent/push/push.h"

#include "internal/base/crypto.h"

namespace orv::agent {

const Error& errInvalidPushTarget() {
  static const Error e = Error::make("orvik-agent: invalid push target");
  return e;
}

std::string pushHelloLine(std::string_view token, std::string_view fingerprint) {
  std::string s = "ORVPUSH1 ";
  s.append(token);
  s += ' ';
  s.append(fingerprint);
  s += '\n';
  return s;
}

Duration jitter(Duration d, uint64_t bits) {
  // d * (0.8 + 0.4 * m / 2^53) in integers: floating point would round the
  // top of the range up to exactly 1.2.
  constexpr __int128 kOne = __int128(1) << 53;
  __int128 m = __int128(bits >> 11);
  __int128 n = __int128(d.count()) * (4 * kOne + 2 * m) / (5 * kOne);
  return Duration(int64_t(n));
}

Duration jitter(Duration d) { return jitter(d, randomU64()); }

}  // namespace orv::agent
