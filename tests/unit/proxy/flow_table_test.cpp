// The capture's TCP flow table: a port per flow, found again both ways; flows nobody claimed give their
// port back after their time; a full table refuses new flows; freed ports come back last.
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
  FlowTable table(10000, 10001, 30s);
  const auto t0 = FlowTable::Clock::time_point{};
  const uint16_t claimed = *table.portOf(flow(1), true, t0);
  const uint16_t unclaimed = *table.portOf(flow(2), true, t0 + 1s);
  table.claim(claimed);
  EXPECT_FALSE(table.portOf(flow(3), true, t0 + 30s)) << "full, and nothing due yet";
  // A SYN flood's flows give their ports back; the claimed connection keeps its own.
  const auto reused = table.portOf(flow(3), true, t0 + 31s);
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused, unclaimed);
  EXPECT_FALSE(table.portOf(flow(2), false, t0 + 31s));
  EXPECT_EQ(*table.flowAt(claimed), flow(1));
  table.claim(*reused);
  EXPECT_FALSE(table.portOf(flow(4), true, t0 + 1h)) << "claimed flows never expire";

  table.release(claimed);
  EXPECT_FALSE(table.flowAt(claimed));
  EXPECT_FALSE(table.portOf(flow(1), false, t0 + 1h));
  EXPECT_EQ(table.portOf(flow(4), true, t0 + 1h), claimed);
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
