// For tests that read what the code under test logged, while it may still be
// running on other threads.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/eventually_test.h"
#include "internal/base/log.h"

namespace orv {

struct LogRecords {
  std::mutex mu;
  std::vector<std::string> lines;
  Logger logger() {
    return Logger(
        [this](std::string_view l) {
          std::lock_guard lk(mu);
          lines.emplace_back(l);
        },
        Level::Debug);
  }
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return lines;
  }
  std::vector<std::string> with(const std::string& part) {
    std::vector<std::string> out;
    for (auto& l : all())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  size_t count(const std::string& part) { return with(part).size(); }
  bool waitFor(const std::string& part,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    return eventually([&] { return !with(part).empty(); }, limit);
  }
};

}  // namespace orv
