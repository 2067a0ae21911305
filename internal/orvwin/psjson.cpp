#include "internal/orvwin/psjson.h"

#include <charconv>
#include <cmath>

#include "internal/base/text.h"
#include "internal/orvwin/text.h"

namespace orv::win {

namespace {

// Builds the value through the parser's event interface, to keep the
// literal of fractional numbers and to refuse deep nesting before it costs
// stack or memory.
class Builder {
 public:
  using string_t = Json::string_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t, const string_t& s) { return put(Json(s)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return put(Json(nullptr)); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& k) {
    key_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // The library's texts begin with its own tag ("[json.exception...] ").
    std::string_view t = ex.what();
    if (t.starts_with('[')) {
      size_t end = t.find("] ");
      if (end != std::string_view::npos) t.remove_prefix(end + 2);
    }
    err_ = std::string(t);
    return false;
  }

  Json root;
  std::string err_;

 private:
  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    *key_ = std::move(v);
    return key_;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    if (stack_.size() >= kPSJsonDepth) {
      err_ = "nesting deeper than " + std::to_string(kPSJsonDepth) + " levels";
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }

  std::vector<Json*> stack_;
  Json* key_ = nullptr;
};

const char* kindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

Error kindErr(const Json& j, const char* field, const char* want) {
  return Error::make(strf("%s: cannot read %s as %s", field, kindName(j), want));
}

std::string squeeze(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ') continue;
    out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  return out;
}

// A decimal number in text, the whole text.
std::optional<Num> parseNum(std::string_view s) {
  if (s.empty()) return std::nullopt;
  Num n;
  uint64_t u = 0;
  auto [pu, eu] = std::from_chars(s.data(), s.data() + s.size(), u);
  if (eu == std::errc() && pu == s.data() + s.size()) {
    n.v = double(u);
    n.u = u;
    n.ok = u <= 1000000000000000000ull;
    return n;
  }
  double d = 0;
  auto [pd, ed] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ed != std::errc() || pd != s.data() + s.size()) return std::nullopt;
  n.v = d;
  n.ok = std::isfinite(d) && d >= 0 && d <= 1e18;
  n.u = n.ok ? uint64_t(d) : 0;
  return n;
}

}  // namespace

Result<Json> decodePSJson(ByteView data) {
  // Texts that are not valid UTF-8 (a console that ignored the output
  // encoding) are read with each bad run as "?", as every text is shown.
  std::string fixed;
  bool bad = false;
  std::string_view text = asText(data);
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8SeqLen(text, i);
    if (n > 0) {
      if (bad) fixed.append(text.substr(i, n));
      i += n;
      continue;
    }
    if (!bad) fixed.assign(text.substr(0, i));
    bad = true;
    fixed += '?';
    while (i < text.size() && utf8SeqLen(text, i) == 0) ++i;
  }
  if (bad) data = asBytes(fixed);
  Builder b;
  bool ok = false;
  try {
    ok = Json::sax_parse(data.begin(), data.end(), &b, nlohmann::detail::input_format_t::json, true,
                         false);
  } catch (const std::exception& e) {
    b.err_ = e.what();
  }
  if (!ok) return fail(b.err_.empty() ? std::string("invalid JSON") : b.err_);
  return std::move(b.root);
}

Result<std::string> flexStr(const Json& j, const char* field) {
  switch (j.type()) {
    case Json::value_t::string:
      return j.get_ref<const std::string&>();
    case Json::value_t::null:
      return std::string();
    case Json::value_t::number_integer:
      return std::to_string(j.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(j.get<uint64_t>());
    default:
      return fail(kindErr(j, field, "text"));
  }
}

Result<std::vector<std::string>> flexList(const Json& j, const char* field) {
  std::vector<std::string> out;
  if (j.is_array()) {
    for (const Json& e : j) {
      auto s = flexStr(e, field);
      if (!s) return fail(s.error());
      out.push_back(std::move(*s));
    }
    return out;
  }
  auto s = flexStr(j, field);
  if (!s) return fail(s.error());
  if (!s->empty()) out.push_back(std::move(*s));
  return out;
}

Num num(const Json& j) {
  switch (j.type()) {
    case Json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      return Num{u <= 1000000000000000000ull, double(u), u};
    }
    case Json::value_t::number_integer: {
      int64_t i = j.get<int64_t>();
      if (i < 0 || i > 1000000000000000000ll) return Num();
      return Num{true, double(i), uint64_t(i)};
    }
    case Json::value_t::string: {
      auto n = parseNum(trimSpace(j.get_ref<const std::string&>()));
      return n && n->ok ? *n : Num();
    }
    default:
      return Num();
  }
}

bool flexHas(const std::vector<std::string>& list, std::initializer_list<const char*> words) {
  for (const std::string& e : list) {
    std::string a = squeeze(e);
    for (const char* w : words)
      if (a == squeeze(w)) return true;
  }
  return false;
}

std::string joinFlex(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& e : list) {
    if (!out.empty()) out += ", ";
    out += e;
  }
  return out;
}

Result<const Json*> objectOf(const Json& j, const char* what) {
  if (j.is_null() || j.is_object()) return &j;
  return fail(kindErr(j, what, "object"));
}

Result<const Json*> listOf(const Json& j, const char* what) {
  if (j.is_null() || j.is_array()) return &j;
  return fail(kindErr(j, what, "list"));
}

const Json& member(const Json& obj, const char* key) {
  static const Json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

}  // namespace orv::win
