// The files the agent reads back at its start and the tray reads every few
// seconds, which anyone who can write the program directory may have
// shaped: the update marker and the status file. Any content is judged
// without a crash, and what is accepted reads back the same from the form
// the agent writes. The first byte picks the file; the rest is its content.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/input.h"
#include "internal/orvagent/server/status.h"
#include "internal/orvagent/update/update.h"
#include "internal/orvhost/statusfile.h"
#include "internal/orvproto/json.h"

using namespace orv;

namespace {

void marker(const std::string& text) {
  agent::MarkerRead r = agent::decodeMarker(asBytes(text));
  if (!r.decoded) return;
  proto::JsonWriter w;
  w.beginObject();
  w.member("from", r.marker.from);
  w.member("to", r.marker.to);
  w.memberInt("starts", r.marker.starts);
  w.endObject();
  auto again = w.finish();
  if (!again) return;  // texts that are not UTF-8 are not written
  agent::MarkerRead r2 = agent::decodeMarker(asBytes(*again));
  if (!r2.decoded || r2.marker.from != r.marker.from || r2.marker.to != r.marker.to ||
      r2.marker.starts != r.marker.starts)
    __builtin_trap();
}

void status(const std::string& text) {
  auto s = host::parseStatus(text);
  if (!s) return;
  if (s->Version.empty()) __builtin_trap();
  auto again = agent::encodeJSON(*s);
  if (!again) return;
  auto s2 = host::parseStatus(*again);
  if (!s2 || s2->Version != s->Version || s2->PID != s->PID || s2->Started != s->Started ||
      s2->LastRequest != s->LastRequest || s2->Latest != s->Latest || s2->LatestAt != s->LatestAt)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t pick = in.byte();
  std::string text = in.rest();
  if (pick % 2 == 0)
    marker(text);
  else
    status(text);
  return 0;
}
