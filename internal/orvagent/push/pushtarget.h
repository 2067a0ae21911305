// Push targets (token@host[:port]) and the connect file that lists them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orv::agent {

struct PushTarget {
  std::string Token;
  std::string Addr;  // host:port, IPv6 host in brackets
  bool operator==(const PushTarget&) const = default;
};

inline constexpr int kDefaultPushPort = 6466;
inline constexpr size_t kMaxPushTargets = 8;

// 16 to 64 characters, each a-z or 0-9.
bool validPushToken(std::string_view token);

Result<PushTarget> ParsePushTarget(std::string_view text);
Result<std::vector<PushTarget>> ParsePushTargets(ByteView data);
// A missing file gives an empty list and no error.
Result<std::vector<PushTarget>> ReadPushFile(const std::string& path);
Error WritePushFile(const std::string& path, const std::vector<PushTarget>& targets);
Result<std::vector<PushTarget>> AddPushTargets(std::vector<PushTarget> existing,
                                               const std::vector<PushTarget>& additions);

}  // namespace orv::agent
