#include "internal/base/error.h"

#include "internal/base/bytes.h"

#include <cstdio>
#include <vector>

namespace orv {

namespace {
const std::string kEmpty;
}

Error Error::make(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr}));
}

const std::string& Error::text() const { return node_ ? node_->text : kEmpty; }

Error Error::wrap(std::string_view prefix) const {
  std::string t(prefix);
  t += ": ";
  t += text();
  return Error(std::make_shared<const Node>(Node{std::move(t), node_}));
}

Error Error::wrapAs(std::string text) const {
  return Error(std::make_shared<const Node>(Node{std::move(text), node_}));
}

bool Error::is(const Error& target) const {
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n == target.node_.get()) return true;
  return false;
}

Error Error::root() const {
  auto n = node_;
  while (n && n->cause) n = n->cause;
  return Error(n);
}

std::string vstrf(const char* fmt, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  if (n < 0) {
    va_end(ap2);
    return {};
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(ap2);
    return std::string(small, n);
  }
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap2);
  va_end(ap2);
  out.resize(n);
  return out;
}

std::string strf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrf(fmt, ap);
  va_end(ap);
  return s;
}

std::string quote(std::string_view s) {
  // Go's %q: printable characters as they are, common escapes, other
  // characters as \uXXXX or \UXXXXXXXX, invalid bytes as \xNN.
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    if (size_t len = utf8SeqLen(s, i); len > 1) {
      uint32_t cp = utf8Decode(s, i, len);
      if (isPrintableRune(cp))
        out.append(s.substr(i, len));
      else if (cp < 0x10000)
        out += strf("\\u%04x", cp);
      else
        out += strf("\\U%08x", cp);
      i += len - 1;
      continue;
    }
    out += strf("\\x%02x", c);
  }
  out += '"';
  return out;
}

}  // namespace orv
