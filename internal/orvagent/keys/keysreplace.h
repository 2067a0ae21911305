// The keys command's own pieces: a restricted node hands out no wider
// access than it has.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orv::agent {

inline constexpr auto kKeysTimeout = std::chrono::seconds(30);
inline constexpr size_t kKeysAnswerLimit = 65536;
inline constexpr auto kKeysRecheckDelay = std::chrono::seconds(1);

// With no patterns the data comes back unchanged. Otherwise every key line
// without a from= option gets from="<patterns joined by ,>" put in front,
// and a line with its own from= must name exactly these patterns.
Result<Bytes> restrictKeys(ByteView data, const std::vector<std::string>& patterns);

}  // namespace orv::agent
