// The update header and the version texts: whatever a node sends, reading
// the header takes nothing past its line feed, fails only with its own
// texts, an accepted header reads back the same from its encoded form, no
// random signature passes, and the version order is a consistent order.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/orvagent/update/semver.h"
#include "internal/orvagent/update/updateheader.h"
#include "internal/orvproto/json.h"

using namespace orv;
using namespace orv::agent;

namespace {

BufReader reader(std::string_view text, size_t* used) {
  *used = 0;
  return BufReader([text, used](std::span<uint8_t> out) -> Result<size_t> {
    size_t n = std::min(out.size(), text.size() - *used);
    std::memcpy(out.data(), text.data() + *used, n);
    *used += n;
    return n;
  });
}

bool knownHeaderError(const std::string& e) {
  return e == "header incomplete" || e == "header too large" || e == "header is not valid JSON";
}

// sameVersion trims white space first and then, when both are versions,
// compares by the order; the order itself takes the texts as they are.
void versions(std::string_view a, std::string_view b) {
  auto x = parseSemver(a), y = parseSemver(b);
  if (x) {
    if (compareSemver(*x, *x) != 0 || !sameVersion(a, a)) __builtin_trap();
  }
  if (x && y) {
    int c = compareSemver(*x, *y);
    if (c < -1 || c > 1 || compareSemver(*y, *x) != -c) __builtin_trap();
  }
  auto tx = parseSemver(trimSpace(a)), ty = parseSemver(trimSpace(b));
  if (tx && ty && (compareSemver(*tx, *ty) == 0) != sameVersion(a, b)) __builtin_trap();
  if (sameVersion(a, b) != sameVersion(b, a)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t lf = text.find('\n');
  if (lf != std::string_view::npos) versions(text.substr(0, lf), text.substr(lf + 1));

  size_t used = 0;
  BufReader r = reader(text, &used);
  auto h = readUpdateHeader(r);
  if (!h) {
    if (!knownHeaderError(h.error().text())) __builtin_trap();
    return 0;
  }
  if (lf == std::string_view::npos || lf > kMaxUpdateHeader) __builtin_trap();
  // The rest after the line feed is still there for the body.
  uint8_t b = 0;
  auto n = r.read(std::span<uint8_t>(&b, 1));
  if (!n || (*n == 1) != (lf + 1 < size) || (*n == 1 && b != data[lf + 1])) __builtin_trap();

  auto line = proto::encodeJSON(*h);
  if (line) {
    std::string again = *line + "\n";
    size_t u2 = 0;
    BufReader r2 = reader(again, &u2);
    auto h2 = readUpdateHeader(r2);
    if (again.size() <= kMaxUpdateHeader + 1) {
      if (!h2 || h2->Version != h->Version || h2->OS != h->OS || h2->Arch != h->Arch ||
          h2->Size != h->Size || h2->SHA256 != h->SHA256 || h2->Signature != h->Signature)
        __builtin_trap();
    }
  }
  // A fixed key never accepts what the input made up.
  static const std::vector<Bytes> keys = {Bytes(32, 0x42)};
  if (!checkUpdateHeader("0.0.0", keys, *h)) __builtin_trap();
  return 0;
}
