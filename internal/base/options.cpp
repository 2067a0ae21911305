#include "internal/base/options.h"

#include <climits>

namespace orv {

namespace {

Result<bool> parseBoolText(std::string_view v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return fail("parse error");
}

}  // namespace

Result<int> parseDecimalInt(std::string_view text) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  if (i == text.size()) return fail("parse error");
  long long v = 0;
  bool range = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return fail("parse error");
    // Keep reading after an overflow so that garbage still says "parse error".
    if (!range) {
      v = v * 10 + (c - '0');
      if (v > static_cast<long long>(INT_MAX) + 1) range = true;
    }
  }
  if (neg) v = -v;
  if (range || v > INT_MAX || v < INT_MIN) return fail("value out of range");
  return static_cast<int>(v);
}

OptionSet::Option OptionSet::make(std::string name, std::string help, Kind kind, std::string def) {
  Option o;
  o.name = std::move(name);
  o.help = std::move(help);
  o.kind = kind;
  o.def = std::move(def);
  return o;
}

OptionSet::OptionSet(std::string name) : name_(std::move(name)) {}

const Error& OptionSet::errHelp() {
  static const Error e = Error::make("flag: help requested");
  return e;
}

void OptionSet::addInt(int* target, std::string name, int def, std::string help) {
  *target = def;
  Option o = make(std::move(name), std::move(help), Kind::Int, def != 0 ? std::to_string(def) : "");
  o.i = target;
  opts_.push_back(std::move(o));
}

void OptionSet::addString(std::string* target, std::string name, std::string def,
                          std::string help) {
  *target = def;
  Option o = make(std::move(name), std::move(help), Kind::String, def.empty() ? "" : quote(def));
  o.s = target;
  opts_.push_back(std::move(o));
}

void OptionSet::addBool(bool* target, std::string name, bool def, std::string help) {
  *target = def;
  Option o = make(std::move(name), std::move(help), Kind::Bool, def ? "true" : "");
  o.b = target;
  opts_.push_back(std::move(o));
}

void OptionSet::addList(std::string name, std::string help, ListAdd add) {
  Option o = make(std::move(name), std::move(help), Kind::List, "");
  o.add = std::move(add);
  opts_.push_back(std::move(o));
}

void OptionSet::setOutput(FILE* f) {
  if (!f) {
    sink_ = nullptr;
    return;
  }
  sink_ = [f](std::string_view t) {
    std::fwrite(t.data(), 1, t.size(), f);
    std::fflush(f);
  };
}

void OptionSet::setSink(Sink s) { sink_ = std::move(s); }

void OptionSet::print(std::string_view text) const {
  if (sink_) sink_(text);
}

const OptionSet::Option* OptionSet::find(std::string_view name) const {
  for (const auto& o : opts_)
    if (o.name == name) return &o;
  return nullptr;
}

std::string OptionSet::defaults() const {
  std::string out;
  for (const auto& o : opts_) {
    out += "  -" + o.name;
    switch (o.kind) {
      case Kind::Int:
        out += " int";
        break;
      case Kind::String:
        out += " string";
        break;
      case Kind::List:
        out += " value";
        break;
      case Kind::Bool:
        break;
    }
    out += "\n    \t" + o.help;
    if (!o.def.empty()) out += " (default " + o.def + ")";
    out += "\n";
  }
  return out;
}

std::string OptionSet::usage() const { return "Usage of " + name_ + ":\n" + defaults(); }

Error OptionSet::failf(std::string msg) {
  print(msg + "\n");
  print(usage());
  return Error::make(std::move(msg));
}

Error OptionSet::set(const Option& o, const std::string& value) {
  switch (o.kind) {
    case Kind::Int: {
      auto v = parseDecimalInt(value);
      if (!v) return v.error();
      *o.i = *v;
      return {};
    }
    case Kind::String:
      *o.s = value;
      return {};
    case Kind::Bool: {
      auto v = parseBoolText(value);
      if (!v) return v.error();
      *o.b = *v;
      return {};
    }
    case Kind::List:
      return o.add(value);
  }
  return {};
}

bool OptionSet::given(std::string_view name) const {
  for (const auto& g : given_)
    if (g == name) return true;
  return false;
}

Error OptionSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  given_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + a);
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Option* o = find(name);
    if (!o) {
      if (name == "help" || name == "h") {
        print(usage());
        return errHelp();
      }
      return failf("flag provided but not defined: -" + name);
    }
    given_.push_back(o->name);
    if (o->kind == Kind::Bool) {
      if (!hasValue) {
        *o->b = true;
        continue;
      }
      if (Error e = set(*o, value))
        return failf("invalid boolean value " + quote(value) + " for -" + name + ": " + e.text());
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return failf("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (Error e = set(*o, value))
      return failf("invalid value " + quote(value) + " for flag -" + name + ": " + e.text());
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace orv
