/*
 * Checks that unset fields stay out of the JSON and that rejected versions leave the state
 * unchanged.
 */
#include "internal/orvagent/server/status.h"

#include <gtest/gtest.h>

namespace orv::agent {
namespace {

TEST(Status, LatestAndJson) {
  StatusState s(1767225600);
  EXPECT_EQ(*encodeJSON(s.snapshot("0.1.13")), R"({"version":"0.1.13","started":1767225600})");
  s.setLatest("2.0.0_rc1", 1767225700);  // not a version: ignored
  s.setLatest("", 1767225700);
  EXPECT_EQ(s.snapshot("x").Latest, "");
  s.setLatest("2.0.0", 1767225700);
  s.noteRequest(1767225705);
  // The request time and the version pair now appear after started; pid is still 0 and stays out.
  EXPECT_EQ(
      *encodeJSON(s.snapshot("0.1.13")),
      R"({"version":"0.1.13","started":1767225600,"last_request":1767225705,"latest":"2.0.0","latest_at":1767225700})");
}

}  // namespace
}  // namespace orv::agent
