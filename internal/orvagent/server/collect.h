// The collect command: one report of the requested sections and the local
// checks, one collect at a time (Server::Collect, collect.cpp).
#pragma once

#include <cstddef>

namespace orv::agent {

inline constexpr size_t kCollectAnswerLimit = 4 * 1024 * 1024;

}  // namespace orv::agent
