#include "internal/sys/fake/textfile.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace orv::sys {

namespace {
std::filesystem::path native(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
}  // namespace

void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(native(path), std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  // The test's setup is broken: say so rather than testing something else.
  if (!f) throw std::runtime_error("writeText " + path + ": failed");
}

std::string readText(const std::string& path) {
  std::ifstream f(native(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace orv::sys
