// The capture's TCP flow table: a port per flow, found again both ways; flows nobody claimed give their
// port back after their time, or to a new flow when the table is full; a table full of claimed flows
// refuses new flows; freed ports come back last.
#include <gtest/gtest.h>

#include <set>

#include "platform/proxy/tun/flow_table.hpp"

namespace {

using namespace std::chrono_literals;
using proxy::FlowTable;
using proxy::TcpFlow;

TcpFlow flow(uint16_t clientPort, const char* destination = "93.184.216.34") {
  return {{base::parseIpAddress("172.19.0.1"), clientPort}, {base::parseIpAddress(destination), 443}};
}

TEST(FlowTable, APortPerFlowFoundBothWays) {
  FlowTable table(10000, 10009, 30s);
  const auto t0 = FlowTable::Clock::time_point{};
  EXPECT_FALSE(table.portOf(flow(1), false, t0)) << "only a flow's first packet opens it";
  const auto a = table.portOf(flow(1), true, t0);
  const auto b = table.portOf(flow(2), true, t0);
  const auto c = table.portOf(flow(1, "2001:db8::1"), true, t0);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(std::set<uint16_t>({*a, *b, *c}).size(), 3u);
  EXPECT_EQ(table.portOf(flow(1), false, t0), a);
  EXPECT_EQ(table.portOf(flow(1), true, t0), a) << "a repeated SYN keeps its port";
  ASSERT_TRUE(table.flowAt(*c));
  EXPECT_EQ(*table.flowAt(*c), flow(1, "2001:db8::1"));
  EXPECT_FALSE(table.flowAt(9999));
  EXPECT_FALSE(table.flowAt(10005));
  EXPECT_EQ(table.openFlows(), 3u);
}

TEST(FlowTable, UnclaimedFlowsExpireClaimedOnesStayUntilReleased) {
  FlowTable table(10000, 10002, 30s);
  const auto t0 = FlowTable::Clock::time_point{};
  const uint16_t claimed = *table.portOf(flow(1), true, t0);
  const uint16_t unclaimed = *table.portOf(flow(2), true, t0 + 1s);
  table.claim(claimed);
  ASSERT_TRUE(table.portOf(flow(3), true, t0 + 30s));
  EXPECT_EQ(table.portOf(flow(2), false, t0 + 30s), unclaimed) << "not due yet";
  // A SYN nobody completed gives its port back; the claimed connection keeps its own.
  EXPECT_EQ(table.portOf(flow(4), true, t0 + 31s), unclaimed);
  EXPECT_FALSE(table.portOf(flow(2), false, t0 + 31s));
  EXPECT_EQ(*table.flowAt(claimed), flow(1));
  EXPECT_EQ(table.openFlows(), 3u);

  table.release(claimed);
  EXPECT_FALSE(table.flowAt(claimed));
  EXPECT_FALSE(table.portOf(flow(1), false, t0 + 31s));
}

// A full table makes room for a new flow by taking the port of the oldest flow nobody claimed, however
// young; claimed flows are never taken, so a table they fill refuses new flows.
TEST(FlowTable, AFullTableGivesTheOldestUnclaimedPortToANewFlow) {
  FlowTable table(10000, 10002, 30s);
  const auto t0 = FlowTable::Clock::time_point{};
  const uint16_t claimed = *table.portOf(flow(1), true, t0);
  table.claim(claimed);
  const uint16_t older = *table.portOf(flow(2), true, t0 + 1s);
  const uint16_t younger = *table.portOf(flow(3), true, t0 + 2s);

  EXPECT_EQ(table.portOf(flow(4), true, t0 + 3s), older);
  EXPECT_FALSE(table.portOf(flow(2), false, t0 + 3s)) << "the evicted flow is forgotten";
  EXPECT_EQ(table.portOf(flow(3), false, t0 + 3s), younger);
  EXPECT_EQ(*table.flowAt(older), flow(4));
  EXPECT_EQ(*table.flowAt(claimed), flow(1));

  // A flood of SYNs from ever new ports: every one gets a port, the table never holds more than it has,
  // and the claimed connection keeps its port throughout.
  for (uint16_t client = 100; client < 1100; ++client) {
    ASSERT_TRUE(table.portOf(flow(client), true, t0 + 4s)) << client;
    ASSERT_EQ(table.openFlows(), 3u);
  }
  EXPECT_EQ(*table.flowAt(claimed), flow(1));
  EXPECT_TRUE(table.portOf(flow(1098), false, t0 + 4s));
  EXPECT_TRUE(table.portOf(flow(1099), false, t0 + 4s));
  EXPECT_FALSE(table.portOf(flow(1097), false, t0 + 4s));

  table.claim(*table.portOf(flow(1098), false, t0 + 4s));
  table.claim(*table.portOf(flow(1099), false, t0 + 4s));
  EXPECT_FALSE(table.portOf(flow(5), true, t0 + 5s)) << "every port held by a claimed flow";
  EXPECT_FALSE(table.portOf(flow(5), true, t0 + 1h)) << "claimed flows never expire";
}

TEST(FlowTable, FreedPortsComeBackLast) {
  FlowTable table(20000, 20002, 30s);
  const auto t0 = FlowTable::Clock::time_point{};
  const uint16_t first = *table.portOf(flow(1), true, t0);
  table.release(first);
  std::vector<uint16_t> next;
  for (uint16_t client = 2; client <= 4; ++client) next.push_back(*table.portOf(flow(client), true, t0));
  EXPECT_EQ(next, (std::vector<uint16_t>{20001, 20002, first}));
}

}  // namespace
