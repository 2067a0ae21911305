// The command line of `run` (and the service's start arguments, which take
// the same path): any argument list is either refused with an error or
// gives settings inside their limits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/input.h"
#include "internal/orvhost/runflags.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::vector<std::string> args;
  while (!in.empty() && args.size() < 64) args.push_back(in.text());
  auto f = host::parseRunFlags(args, nullptr);
  if (!f) {
    if (!f.error().err) __builtin_trap();
    return 0;
  }
  if (f->port < 1 || f->port > 65535) __builtin_trap();
  return 0;
}
