// Failures as values. An Error is empty (no failure) or carries a text and,
// when context was added, the error it wraps. Context goes before the cause:
// err.wrap("host key x") reads "host key x: <cause>". Identity survives
// wrapping, so callers can ask err.is(kServerClosed).
#pragma once

#include <cstdarg>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace orv {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new failure with its own identity.
  static Error make(std::string text);

  // True when this holds a failure.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole text, context first; empty when there is no failure.
  const std::string& text() const;

  // A failure whose text is prefix + ": " + this text and whose cause is this.
  Error wrap(std::string_view prefix) const;

  // A failure with its own text that still has this one as cause (for %w
  // formats where the cause is not at the end).
  Error wrapAs(std::string text) const;

  // True when target is this failure or one of its causes.
  bool is(const Error& target) const;

  // The innermost cause (this when there is none).
  Error root() const;

  bool operator==(const Error& o) const { return node_ == o.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A value or the failure that kept it from being made. Marked so that a
// dropped result, and with it a dropped failure, is a compile error.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error::make(std::move(text)));
}

// printf-style formatting into a std::string.
#if defined(__MINGW32__)
// mingw's C++ runtime formats with the GNU rules (%zu, %lld), so check those.
std::string strf(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
#else
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#endif
std::string vstrf(const char* fmt, va_list ap);

// The text in double quotes with backslash escapes, as a %q format prints it.
std::string quote(std::string_view s);

}  // namespace orv
