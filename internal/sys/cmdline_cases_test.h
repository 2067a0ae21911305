// The quoting of one argument on a Windows command line: every writer of
// such lines (a process's command line, a service's ImagePath) is tested
// against this one table.
#pragma once

#include <string>
#include <vector>

namespace orv::sys::testcases {

struct WindowsArg {
  std::string arg, quoted;
};

inline const std::vector<WindowsArg>& windowsArgs() {
  static const std::vector<WindowsArg> cases = {
      {"run", "run"},
      {"7000", "7000"},
      {"", R"("")"},
      {"x y", R"("x y")"},
      {"C:\\Program Data\\x", R"("C:\Program Data\x")"},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"vertical\vtab", "\"vertical\vtab\""},
      // Backslashes are literal unless a quotation mark follows them.
      {"dir\\", R"(dir\)"},
      {"e\\\\", R"(e\\)"},
      {"a b\\", R"("a b\\")"},
      {"a\"b", R"("a\"b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"x\\\"y", R"("x\\\"y")"},
      {"c\\\\\"d", R"("c\\\\\"d")"},
  };
  return cases;
}

}  // namespace orv::sys::testcases
