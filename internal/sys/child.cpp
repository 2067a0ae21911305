#include "internal/sys/child.h"

namespace orv::sys {

Error ChildResult::failure() const {
  if (err) return err;
  if (exitCode != 0) return Error::make(strf("exit status %lld", static_cast<long long>(exitCode)));
  return {};
}

}  // namespace orv::sys
