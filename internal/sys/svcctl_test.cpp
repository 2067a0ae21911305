// Service manager control. Under Wine this runs against the prefix's own
// service manager; the host build has none.
#include "internal/sys/svcctl.h"

#include <gtest/gtest.h>

namespace orv::sys {
namespace {

#ifndef _WIN32

TEST(ServiceControl, HostBuildHasNoServiceManager) {
  EXPECT_FALSE(haveServiceManager());
  auto m = connectServiceManager();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(errServiceManagerMissing()));
  EXPECT_EQ(m.error().text(), "not available");
}

#else

// Create, configure, read back and delete a service that is never started.
TEST(ServiceControl, ConfigurationRoundTrip) {
  ASSERT_TRUE(haveServiceManager());
  auto m = connectServiceManager();
  ASSERT_TRUE(m) << m.error().text();
  const std::string name = "orvik-svcctl-test";
  ServiceConfig c;
  c.binaryPath = "\"C:\\Program Files\\x y\\prog.exe\" run --port 7000";
  c.account = "LocalSystem";
  c.displayName = "Test service";
  c.description = "first description";
  auto s = (*m)->create(name, c);
  ASSERT_TRUE(s) << s.error().text();

  auto back = (*s)->config();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->serviceType, kServiceWin32OwnProcess);
  EXPECT_EQ(back->startType, kServiceAutoStart);
  EXPECT_EQ(back->errorControl, kServiceErrorNormal);
  EXPECT_EQ(back->binaryPath, c.binaryPath);
  EXPECT_EQ(back->account, "LocalSystem");
  EXPECT_EQ(back->displayName, "Test service");
  EXPECT_EQ(back->description, "first description");

  ServiceConfig c2 = *back;
  c2.binaryPath = "C:\\p.exe run --port 7001 --no-listen";
  c2.displayName = "Renamed";
  c2.description = "second description";
  ASSERT_FALSE((*s)->setConfig(c2));
  back = (*s)->config();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->binaryPath, c2.binaryPath);
  EXPECT_EQ(back->displayName, "Renamed");
  EXPECT_EQ(back->description, "second description");

  ASSERT_FALSE((*s)->setRecovery(
      86400, {{kScActionRestart, 2000}, {kScActionRestart, 5000}, {kScActionRestart, 30000}}));
  // Wine's service manager knows neither the failure-actions flag nor how to
  // read failure actions back ("Invalid level."); Windows has both.
  Error flagErr = (*s)->setFailureActionsFlag(true);
  auto rec = (*s)->recovery();
  if (!flagErr) {
    ASSERT_TRUE(rec) << rec.error().text();
    EXPECT_TRUE(rec->failureActionsFlag);
    EXPECT_EQ(rec->resetSeconds, 86400u);
    ASSERT_EQ(rec->actions.size(), 3u);
    EXPECT_EQ(rec->actions[2].delayMs, 30000u);
  }

  auto st = (*s)->query();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->state, kServiceStopped);
  // Stopping a service that does not run is refused by the manager.
  EXPECT_TRUE((*s)->stop());

  auto again = (*m)->create(name, c);
  EXPECT_FALSE(again);
  ASSERT_FALSE((*s)->remove());
  s->reset();
  EXPECT_FALSE((*m)->open(name));
}

#endif

}  // namespace
}  // namespace orv::sys
