// The JSON writer, checked by a second reader (nlohmann-json): whatever
// values the records hold, the output parses, and every value reads back as
// written (texts with each invalid UTF-8 byte as U+FFFD, numbers exactly).
// Part one drives the writer with a value tree the input describes; part two
// writes a report whose texts and figures come from the input.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/input.h"
#include "internal/orvproto/json.h"
#include "internal/orvproto/report.h"

using nlohmann::json;
using orv::fuzz::Input;
using orv::proto::JsonWriter;

namespace {

// The text as the writer promises to show it: every byte that does not start
// a valid UTF-8 sequence becomes U+FFFD.
std::string expectText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char d = s[i + k];
      ok = (d & 0xC0) == 0x80;
      cp = cp << 6 | (d & 0x3F);
    }
    static const uint32_t minOf[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= minOf[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

double doubleOf(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Writes one value the input describes and returns what a reader must see.
// Sets bad when a value cannot be written (NaN, infinities).
json writeValue(Input& in, JsonWriter& w, int depth, bool& bad) {
  uint8_t kind = in.byte() % 8;
  if (depth > 12 && kind >= 6) kind = 0;
  switch (kind) {
    case 0: {
      std::string s = in.text();
      w.string(s);
      return expectText(s);
    }
    case 1: {
      auto v = static_cast<int64_t>(in.u64());
      w.int64(v);
      return v;
    }
    case 2: {
      uint64_t v = in.u64();
      w.uint64(v);
      return v;
    }
    case 3: {
      double d = doubleOf(in.u64());
      w.number(d);
      if (!std::isfinite(d)) bad = true;
      return d;
    }
    case 4: {
      bool b = in.byte() & 1;
      w.boolean(b);
      return b;
    }
    case 5:
      w.null();
      return nullptr;
    case 6: {
      json a = json::array();
      w.beginArray();
      for (int n = in.byte() % 8; n > 0 && !in.empty(); --n)
        a.push_back(writeValue(in, w, depth + 1, bad));
      w.endArray();
      return a;
    }
    default: {
      json o = json::object();
      w.beginObject();
      for (int n = in.byte() % 8; n > 0 && !in.empty(); --n) {
        std::string k = in.text();
        w.key(k);
        json v = writeValue(in, w, depth + 1, bad);
        o[expectText(k)] = v;  // a repeated key: the last one counts
      }
      w.endObject();
      return o;
    }
  }
}

void sameNumber(const json& got, double want) {
  if (!got.is_number() || got.get<double>() != want) __builtin_trap();
}

void writerRoundTrip(Input& in) {
  JsonWriter w;
  bool bad = false;
  json want = writeValue(in, w, 0, bad);
  auto text = w.finish();
  if (bad) {
    if (text || text.error().text().rfind("json: unsupported value: ", 0) != 0) __builtin_trap();
    return;
  }
  if (!text || text->find_first_of("\n\r") != std::string::npos) __builtin_trap();
  json got = json::parse(*text, nullptr, false);
  if (got.is_discarded() || got != want) __builtin_trap();
}

double finite(Input& in) {
  double d = doubleOf(in.u64());
  return std::isfinite(d) ? d : 0.5;
}

void reportRoundTrip(Input& in) {
  orv::proto::Report r;
  r.Time = static_cast<int64_t>(in.u64());
  r.Uptime = finite(in);
  for (int n = in.byte() % 4; n > 0; --n) {
    orv::proto::LocalCheck c;
    c.Name = in.text();
    c.State = static_cast<int64_t>(in.u64());
    c.Text = in.text();
    for (int m = in.byte() % 4; m > 0; --m) {
      orv::proto::Metric x;
      x.Name = in.text();
      x.Value = finite(in);
      if (in.byte() & 1) x.Warn = finite(in);
      c.Metrics.push_back(x);
    }
    r.Local.push_back(c);
  }
  for (int n = in.byte() % 4; n > 0; --n) r.Errors.push_back({in.text(), in.text()});
  for (int n = in.byte() % 4; n > 0; --n) r.Notes.push_back({in.text(), in.text()});
  for (int n = in.byte() % 3; n > 0; --n) {
    orv::proto::WinService s;
    s.Name = in.text();
    s.Display = in.text();
    s.State = in.text();
    s.StartType = in.text();
    r.WinSvc.push_back(s);
  }

  auto text = orv::proto::encodeJSON(r);
  if (!text) __builtin_trap();
  json got = json::parse(*text, nullptr, false);
  if (got.is_discarded() || !got.is_object()) __builtin_trap();
  if (got["t"] != r.Time) __builtin_trap();
  if (r.Uptime != 0) sameNumber(got["uptime"], r.Uptime);
  for (size_t i = 0; i < r.Local.size(); ++i) {
    const auto& c = r.Local[i];
    const json& g = got["local"][i];
    if (g["name"] != expectText(c.Name) || g["state"] != c.State) __builtin_trap();
    if (!c.Text.empty() && g["text"] != expectText(c.Text)) __builtin_trap();
    for (size_t k = 0; k < c.Metrics.size(); ++k) {
      const json& m = g["metrics"][k];
      if (m["name"] != expectText(c.Metrics[k].Name)) __builtin_trap();
      sameNumber(m["value"], c.Metrics[k].Value);
      if (c.Metrics[k].Warn) sameNumber(m["warn"], *c.Metrics[k].Warn);
    }
  }
  for (size_t i = 0; i < r.Errors.size(); ++i)
    if (got["errors"][i]["sec"] != expectText(r.Errors[i].Section) ||
        got["errors"][i]["err"] != expectText(r.Errors[i].Error))
      __builtin_trap();
  for (size_t i = 0; i < r.Notes.size(); ++i)
    if (got["notes"][i]["sec"] != expectText(r.Notes[i].Section) ||
        got["notes"][i]["note"] != expectText(r.Notes[i].Note))
      __builtin_trap();
  for (size_t i = 0; i < r.WinSvc.size(); ++i)
    if (got["winsvc"][i]["name"] != expectText(r.WinSvc[i].Name) ||
        got["winsvc"][i]["start"] != expectText(r.WinSvc[i].StartType))
      __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  if (in.byte() & 1)
    writerRoundTrip(in);
  else
    reportRoundTrip(in);
  return 0;
}
