// Command-line options with the habits of Go's flag package, which the node
// side's operators know: -name and --name, "-name=value" and "-name value",
// booleans without a value (or -name=true/false), decimal integers, strings
// and repeatable list options. Parsing stops at the first argument that is
// not an option or after "--". The parser prints its own messages and the
// option list; -h/-help/--help prints the list and returns errHelp().
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orv {

class OptionSet {
 public:
  using Sink = std::function<void(std::string_view)>;
  // Takes one value of a list option; a returned error makes it a bad value.
  using ListAdd = std::function<Error(const std::string& value)>;

  // name is shown in "Usage of <name>:".
  explicit OptionSet(std::string name);

  // Registration sets the target to its default; the option list keeps the
  // registration order.
  void addInt(int* target, std::string name, int def, std::string help);
  void addString(std::string* target, std::string name, std::string def, std::string help);
  void addBool(bool* target, std::string name, bool def, std::string help);
  void addList(std::string name, std::string help, ListAdd add);

  // Where messages go; nullptr (the default) discards them.
  void setOutput(FILE* f);
  void setSink(Sink s);

  // Parses the arguments after the command word. On a failure the message
  // and the option list have been printed and the error carries the message
  // (errHelp() for a help request).
  Error parse(const std::vector<std::string>& args);

  // Whether the last parse named the option (as Go's flag.Visit tells).
  bool given(std::string_view name) const;

  // The arguments left after the options.
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of <name>:" and the option list.
  std::string usage() const;
  // The option list alone.
  std::string defaults() const;

  // Identity of the help request's error.
  static const Error& errHelp();

 private:
  enum class Kind { Int, String, Bool, List };
  struct Option {
    std::string name;
    std::string help;
    Kind kind = Kind::String;
    std::string def;  // default as text, for the list
    int* i = nullptr;
    std::string* s = nullptr;
    bool* b = nullptr;
    ListAdd add;
  };
  static Option make(std::string name, std::string help, Kind kind, std::string def);
  const Option* find(std::string_view name) const;
  Error set(const Option& o, const std::string& value);
  Error failf(std::string msg);
  void print(std::string_view text) const;

  std::string name_;
  std::vector<Option> opts_;
  std::vector<std::string> rest_;
  std::vector<std::string> given_;
  Sink sink_;
};

// Decimal integer with an optional sign; the whole text must be a number that
// fits. The error texts are "parse error" and "value out of range".
Result<int> parseDecimalInt(std::string_view text);

}  // namespace orv
