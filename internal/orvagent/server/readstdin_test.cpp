#include "internal/orvagent/server/readstdin.h"

#include <gtest/gtest.h>

#include "internal/orvagent/server/testserver_test.h"

namespace orv::agent {
namespace {

using namespace srvtest;

// The limit itself is accepted, one byte more is not.
TEST(ReadStdin, LimitIsInclusive) {
  cryptoInit();
  ssh::PrivateKey user = *ssh::PrivateKey::generateEd25519("node-a");
  BareConn bc(user);
  ASSERT_TRUE(bc.conn);
  for (size_t n : {size_t(16), size_t(17)}) {
    auto ch = bc.channel(200 + uint32_t(n));
    ASSERT_TRUE(ch);
    Writer d;
    d.u8(ssh::kMsgChannelData).u32(ch->id()).string(Bytes(n, 'k'));
    bc.wire->push(d.take());
    Writer eof;
    eof.u8(ssh::kMsgChannelEof).u32(ch->id());
    bc.wire->push(eof.take());
    auto in = readStdin(*ch, 16, Context::background().withTimeout(3s));
    if (n == 16) {
      ASSERT_TRUE(in.has_value()) << in.error().text();
      EXPECT_EQ(*in, Bytes(16, 'k'));
    } else {
      ASSERT_FALSE(in.has_value());
      EXPECT_EQ(in.error().text(), "input larger than 16 bytes");
    }
  }
}

}  // namespace
}  // namespace orv::agent
