// Cleaning of outside texts (local check names and texts, the Windows
// product name) before they go into a report or a log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::agent {

// Drops every control character (below 32, and 127; tabs too) and cuts the
// rest to at most max bytes without splitting a UTF-8 character: a
// character the cut would split is left out whole. Bytes that were not
// valid UTF-8 before the cut are kept as they are (the JSON writer replaces
// them); they never make the cut take more than the split character.
std::string cleanText(std::string_view text, size_t max);

}  // namespace orv::agent
