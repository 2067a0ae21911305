// Local check output, the text a script prints: parsing never fails, keeps
// every bound (1000 lines, 32 metrics, name and text lengths), yields valid
// UTF-8 without control characters, and states 0 to 3 only.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/orvagent/local/localformat.h"

namespace {

bool clean(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = orv::utf8SeqLen(s, i);
    if (n == 0) return false;
    if (n == 1 && (static_cast<unsigned char>(s[i]) < 32 || s[i] == 127)) return false;
    i += n;
  }
  return true;
}

bool bounded(const std::optional<double>& v) {
  return !v || (std::isfinite(*v) && std::fabs(*v) <= 1e300);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view out(reinterpret_cast<const char*>(data), size);
  auto p = orv::agent::ParseLocal(out, "s.ps1");
  if (p.checks.size() > 1000 || p.unreadable < 0) __builtin_trap();
  if (p.checks.size() + static_cast<size_t>(p.unreadable) > 1001) __builtin_trap();
  for (const auto& c : p.checks) {
    if (c.State < 0 || c.State > 3) __builtin_trap();
    if (c.Name.empty() || c.Name.size() > 200 || c.Text.size() > 2000) __builtin_trap();
    if (!clean(c.Name) || !clean(c.Text) || c.Script != "s.ps1") __builtin_trap();
    if (c.Metrics.size() > 32) __builtin_trap();
    for (const auto& m : c.Metrics) {
      if (m.Name.size() > 100 || !clean(m.Name)) __builtin_trap();
      if (!bounded(m.Value) || !bounded(m.Warn) || !bounded(m.Crit) || !bounded(m.Min) ||
          !bounded(m.Max))
        __builtin_trap();
    }
  }
  return 0;
}
