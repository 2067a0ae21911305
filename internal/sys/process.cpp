#include "internal/sys/process.h"

namespace orv::sys {

void appendWindowsArg(std::string& out, std::string_view arg) {
  // The parser splits at blanks and tabs; line feeds and vertical tabs are
  // quoted too, so that no other reader of the line can split there.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    out += arg;
    return;
  }
  out += '"';
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes are literal unless a quotation mark follows them.
    if (c == '"')
      out.append(slashes * 2 + 1, '\\');
    else
      out.append(slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  out += '"';
}

std::string windowsCommandLine(const std::string& exe, const std::vector<std::string>& args) {
  std::string out;
  // The program name is read up to the next quotation mark, without escapes.
  out += '"';
  out += exe;
  out += '"';
  for (const auto& a : args) {
    out += ' ';
    appendWindowsArg(out, a);
  }
  return out;
}

}  // namespace orv::sys
