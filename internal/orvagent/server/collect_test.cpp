#include "internal/orvagent/server/collect.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/orvagent/server/testserver_test.h"
#include "internal/orvproto/json.h"

namespace orv::agent {
namespace {

using namespace srvtest;

TEST(Collect, SectionsLocalAndNoCollector) {
  Fixture f;
  auto r = f.srv->Collect(Context::background(), {"mem", "cpu"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(f.collector->seen().back(), (std::vector<std::string>{"mem", "cpu"}));
  EXPECT_EQ(r->V, 1);
  EXPECT_GT(r->Time, 0);
  EXPECT_TRUE(r->Local.empty());
  EXPECT_EQ(f.local->begun, 0);

  size_t calls = f.collector->seen().size();
  r = f.srv->Collect(Context::background(), {"local"});
  EXPECT_EQ(f.collector->seen().size(), calls);  // local alone: no collector call
  ASSERT_EQ(r->Local.size(), 1u);
  std::string js = *proto::encodeJSON(*r);
  EXPECT_EQ(js.substr(js.find("\"local\"")),
            R"("local":[{"name":"disk_ok","state":0,"text":"fine","script":"check.bat"}]})");

  r = f.srv->Collect(Context::background(), {"cpu", "local"});
  EXPECT_EQ(f.collector->seen().back(), (std::vector<std::string>{"cpu"}));
  EXPECT_EQ(r->Local.size(), 1u);
  r = f.srv->Collect(Context::background(), {});
  EXPECT_EQ(f.collector->seen().back(), (std::vector<std::string>{}));
  EXPECT_EQ(f.local->finished, 3);

  Fixture bare([](Config& c) {
    c.Collector = nullptr;
    c.Local = nullptr;
  });
  auto e = bare.srv->Collect(Context::background(), {"cpu"});
  ASSERT_EQ(e->Errors.size(), 1u);
  EXPECT_EQ(e->Errors[0].Section, "*");
  EXPECT_EQ(e->Errors[0].Error, "no collector for windows");
  e = bare.srv->Collect(Context::background(), {"local"});
  EXPECT_TRUE(e->Errors.empty());
  EXPECT_TRUE(bare.srv->info().Caps.empty());
}

TEST(Collect, OneAtATimeAndBusy) {
  Fixture f([](Config& c) { c.CollectTimeout = 300ms; });
  f.collector->setHang(1s);
  auto first = std::async(std::launch::async,
                          [&] { return f.srv->Collect(Context::background(), {"cpu"}); });
  while (f.collector->seen().empty()) std::this_thread::sleep_for(5ms);
  auto start = SteadyClock::now();
  auto second = f.srv->Collect(Context::background(), {"cpu"});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "busy: another collect is still running");
  EXPECT_LT(SteadyClock::now() - start, 1s);
  ASSERT_TRUE(first.get().has_value());
  // The slot is free again.
  f.collector->setHang({});
  EXPECT_TRUE(f.srv->Collect(Context::background(), {"cpu"}).has_value());
}

TEST(Collect, ThroughASession) {
  Fixture f;
  Client c(f);
  ASSERT_TRUE(c.openSession(1));
  c.exec(1, "collect mem,mem");
  Answer a = c.read();
  EXPECT_EQ(a.status, 0u);
  EXPECT_NE(a.out.find(R"("uptime":42,"mem":{"total":1000)"), std::string::npos) << a.out;
  EXPECT_EQ(f.collector->seen().back(), (std::vector<std::string>{"mem"}));
  EXPECT_GT(f.srv->status().LastRequest, 0);
}

}  // namespace
}  // namespace orv::agent
