// Push targets (token@host[:port], from the command line) and the connect
// file that lists them: what is accepted reads back the same from the form
// the agent writes, and a file holds no repeats and no more than the limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/orvagent/push/pushtarget.h"

using namespace orv;
using namespace orv::agent;

namespace {

void readsBack(const PushTarget& t) {
  if (!validPushToken(t.Token) || t.Addr.empty()) __builtin_trap();
  auto again = ParsePushTarget(t.Token + "@" + t.Addr);
  if (!again || !(*again == t)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The whole input as one command-line value.
  if (auto t = ParsePushTarget(text)) readsBack(*t);

  // The whole input as a connect file.
  auto list = ParsePushTargets(ByteView(data, size));
  if (!list) return 0;
  if (list->size() > kMaxPushTargets) __builtin_trap();
  std::string file = "# written back\n";
  for (size_t i = 0; i < list->size(); ++i) {
    readsBack((*list)[i]);
    for (size_t j = 0; j < i; ++j)
      if ((*list)[j] == (*list)[i]) __builtin_trap();
    file += (*list)[i].Token + "@" + (*list)[i].Addr + "\n";
  }
  auto again = ParsePushTargets(asBytes(file));
  if (!again || *again != *list) __builtin_trap();
  // Adding the list to itself replaces each entry by itself (a target is
  // replaced by address, so only where the addresses differ).
  bool sameAddr = false;
  for (size_t i = 0; i < list->size(); ++i)
    for (size_t j = 0; j < i; ++j) sameAddr = sameAddr || (*list)[j].Addr == (*list)[i].Addr;
  if (!sameAddr) {
    auto merged = AddPushTargets(*list, *list);
    if (!merged || *merged != *list) __builtin_trap();
  }
  return 0;
}
