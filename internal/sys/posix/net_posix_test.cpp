// Sockets on POSIX: interface names and descriptors kept from child processes.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "internal/sys/net.h"

namespace orv::sys {
namespace {

using namespace std::chrono_literals;

TEST(NetPosix, LoopbackInterfaceHasAnIndex) { EXPECT_GT(interfaceIndex("lo"), 0u); }

// A program started by the agent (the restart after an update) must not hold
// the agent's connections or its port open.
TEST(NetPosix, SocketsAreNotInherited) {
  auto ln = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().text();
  Context ctx = Context::background().withTimeout(10s);
  auto c = dial(ln->addr(), ctx);
  ASSERT_TRUE(c) << c.error().text();
  auto s = ln->accept(ctx);
  ASSERT_TRUE(s) << s.error().text();
  for (intptr_t h : {ln->handle(), c->handle(), s->handle()})
    EXPECT_TRUE(fcntl(static_cast<int>(h), F_GETFD) & FD_CLOEXEC) << h;
}

}  // namespace
}  // namespace orv::sys
