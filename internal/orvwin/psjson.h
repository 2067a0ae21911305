// Lenient reading of the JSON our PowerShell scripts write. PowerShell gives
// a property as a name or as a number depending on its type and version, and
// a single value where a list was meant; these types take either.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orv::win {

using Json = nlohmann::json;

// Deepest nesting accepted; our scripts write five levels.
inline constexpr size_t kPSJsonDepth = 64;

// Decodes one JSON value (surrounding white space allowed). Numbers with a
// fraction or an exponent, and integers too large for 64 bits, are kept as
// JSON texts holding their literal, so that flexStr gives them back as
// written; every reader below treats such a text like the number.
Result<Json> decodePSJson(ByteView data);

// A text from a JSON text or number; null is the empty text. Other kinds
// fail.
Result<std::string> flexStr(const Json& j, const char* field);
// A list of flexStr: an array gives its elements; another value a list of
// one when its text is not empty.
Result<std::vector<std::string>> flexList(const Json& j, const char* field);

// An optional number: a JSON number, or a JSON text whose trimmed content is
// one, when finite, not negative and not above 1e18. Never fails.
struct Num {
  bool ok = false;
  double v = 0;
  uint64_t u = 0;  // v with the fraction dropped (exact for integers)
};
Num num(const Json& j);

// Whether any element equals any of the words, ignoring letter case and
// every space.
bool flexHas(const std::vector<std::string>& list, std::initializer_list<const char*> words);
// The elements joined by ", ".
std::string joinFlex(const std::vector<std::string>& list);

// The members of an object value (null: none); another kind fails.
Result<const Json*> objectOf(const Json& j, const char* what);
// The elements of a list value (null: none); another kind fails.
Result<const Json*> listOf(const Json& j, const char* what);
// The member key of an object, or null when it is missing.
const Json& member(const Json& obj, const char* key);

}  // namespace orv::win
