#include "internal/orvagent/server/answer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/orvagent/server/testserver_test.h"
#include "internal/orvproto/json.h"

namespace orv::agent {
namespace {

using namespace srvtest;

// What the node received on one channel until its CLOSE.
struct Seen {
  std::string out, err;
  std::optional<uint32_t> status;
};

Seen untilClose(ssh::fake::Wire& wire) {
  Seen s;
  for (;;) {
    auto m = wire.take();
    EXPECT_TRUE(m.has_value());
    if (!m) return s;
    Reader r(ByteView(*m).subspan(5));
    ByteView b;
    if ((*m)[0] == ssh::kMsgChannelData && r.string(b)) s.out += asText(b);
    uint32_t ext;
    if ((*m)[0] == ssh::kMsgChannelExtendedData && r.u32(ext) && r.string(b)) s.err += asText(b);
    std::string type;
    bool want;
    uint32_t code;
    if ((*m)[0] == ssh::kMsgChannelRequest && r.text(type) && r.boolean(want) && r.u32(code))
      s.status = code;
    if ((*m)[0] == ssh::kMsgChannelClose) return s;
  }
}

TEST(Answer, JsonLimitAndFailure) {
  cryptoInit();
  ssh::PrivateKey user = *ssh::PrivateKey::generateEd25519("node-a");
  BareConn bc(user);
  ASSERT_TRUE(bc.conn);

  struct Case {
    std::string json;
    size_t limit;
    std::string out, err;
    uint32_t status;
  };
  std::vector<Case> cases = {
      {"{\"a\":1}", 7, "{\"a\":1}\n", "", 0},
      {"{\"a\":12}", 7, "", "answer too large (8 bytes, limit 7)\n", 1},
      {"[]", 100, "[]\n", "", 3},
  };
  uint32_t id = 10;
  for (const auto& k : cases) {
    auto ch = bc.channel(id++);
    ASSERT_TRUE(ch);
    writeJSON(*ch, k.json, k.limit, k.status, Context::background().withTimeout(3s));
    Seen s = untilClose(*bc.wire);
    EXPECT_EQ(s.out, k.out);
    EXPECT_EQ(s.err, k.err);
    EXPECT_EQ(s.status, k.status);
    Writer cl;
    cl.u8(ssh::kMsgChannelClose).u32(ch->id());
    bc.wire->push(cl.take());
  }
  // An encoding error is a failure too.
  auto ch = bc.channel(99);
  ASSERT_TRUE(ch);
  proto::JsonWriter jw;
  jw.number(std::nan(""));
  writeJSON(*ch, jw.finish(), 100, 0, Context::background().withTimeout(3s));
  Seen s = untilClose(*bc.wire);
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.err, "encode: json: unsupported value: NaN\n");
  EXPECT_EQ(s.status, 1u);
}

}  // namespace
}  // namespace orv::agent
