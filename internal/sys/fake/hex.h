// Hex text for test vectors.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/bytes.h"

namespace orv::sys {

// "0a1B.." to bytes; an odd length or a character that is no hex digit
// fails the calling test (the vector itself is wrong).
Bytes fromHex(std::string_view hex);
// Lower-case hex of the bytes.
std::string toHex(ByteView b);

}  // namespace orv::sys
