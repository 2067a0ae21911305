// The keys file: one node key per line in the authorized_keys line form,
// with a few accepted options and from= address restrictions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/orvagent/shared/netaddr.h"
#include "internal/ssh/keys.h"

namespace orv::agent {

inline constexpr size_t kMaxKeyLine = 16384;
inline constexpr size_t kMaxKeys = 100;
inline constexpr size_t kMaxKeysFile = 65536;
inline constexpr int kMinRSABits = 2048;

// One accepted key line.
struct KeyEntry {
  ssh::PublicKey key;
  Bytes wire;  // the key's wire encoding; two keys are the same when equal
  std::string comment;
  // The from= patterns as written (trimmed); absent when the line has no
  // from= option, which means no address restriction.
  std::optional<std::vector<std::string>> from;
  // The line starts with an options field (even one holding only commas).
  bool hasOptions = false;
};

// One trimmed, non-comment line to an entry.
Result<KeyEntry> parseKeyLine(std::string_view line);

struct ParsedKeys {
  std::vector<KeyEntry> entries;
  Error err;  // no failure when every line was good
};
// A whole file. strict: the first problem ends parsing and no entries are
// returned. Lenient: the good entries (at most kMaxKeys) and all problems
// joined by "; " in line order.
ParsedKeys parseKeys(ByteView data, bool strict);

// Looks up a network interface's index by name; nullopt when there is none.
using InterfaceIndexFn = std::function<std::optional<uint32_t>(std::string_view name)>;

// Checks one from= pattern: [!] address, CIDR network or IPv4 wildcard.
Error checkFromPattern(std::string_view pattern);
// Whether an address passes a pattern list (an empty list allows all; any
// invalid pattern allows nothing; negated patterns alone allow nothing).
bool fromAllows(const std::vector<std::string>& patterns, const IPAddr& addr,
                const InterfaceIndexFn& ifIndex = {});
// Whether two IPv6 zones name the same interface; names are resolved with
// ifIndex when one side is a number (without it, names never match numbers).
bool zoneEqual(std::string_view a, std::string_view b, const InterfaceIndexFn& ifIndex = {});

// Creates the directory (and parents, mode 0700) if missing, then writes the
// file atomically with mode 0600. Errors of either step are returned as they are.
Error WriteKeysFile(const std::string& path, ByteView data);

}  // namespace orv::agent
