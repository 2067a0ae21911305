// The line format of local check output: one check per line,
//   <state> <name> <metrics> [text]
// with state 0..3 or P (computed from the metrics), a name that may be in
// double quotes, and metrics "-" or name=value;warn;crit;min;max pieces
// joined with "|". Pure text processing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/orvproto/report.h"

namespace orv::agent {

struct LocalParse {
  std::vector<proto::LocalCheck> checks;  // in line order
  int unreadable = 0;
};

// Parses a script's whole output; script goes into every check's Script.
LocalParse ParseLocal(std::string_view output, const std::string& script);

// Below: the steps of ParseLocal, for tests.

// One cleaned, trimmed line; nullopt when it breaks the grammar.
std::optional<proto::LocalCheck> parseLocalLine(std::string_view line);

struct Cut {
  std::string_view field, rest;
  bool found = false;
};
// Skips leading blanks and tabs; the field ends at the next blank or tab and
// the rest starts right after that one separator.
Cut cutField(std::string_view text);

// The lower bounds of a metric's ranges, used only for a P line's state.
struct LocalLow {
  std::optional<double> warn, crit;
};
struct ParsedMetric {
  proto::Metric metric;
  LocalLow low;
};
std::optional<ParsedMetric> parseMetric(std::string_view text);

// A number with an optional unit after it; an empty text is an absent
// value. The outer nullopt is a refusal.
std::optional<std::optional<double>> parseNum(std::string_view text);

// Every invalid UTF-8 sequence (a maximal run of bytes that do not form a
// character) replaced by U+FFFD.
std::string validUtf8(std::string_view s);

}  // namespace orv::agent
