// The capture's UDP flow table: a flow per (client, destination), found again by either end's datagrams;
// flows end after their idle time, shorter when nothing ever came back; a full table makes room by the
// least recently used flow, an unanswered one first, and never holds more than its capacity.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/proxy/tun/udp_flows.hpp"

namespace {

using namespace std::chrono_literals;
using proxy::UdpFlowKey;
using Table = proxy::UdpFlowTable<int>;

UdpFlowKey flow(uint16_t clientPort, const char* destination = "10.200.0.2", uint16_t destinationPort = 53) {
  const bool v6 = std::string(destination).find(':') != std::string::npos;
  return {{base::parseIpAddress(v6 ? "fdfe:dcba:9876::2" : "172.19.0.1"), clientPort},
          {base::parseIpAddress(destination), destinationPort}};
}

// The table is handed the time on each call, so the tests step a made-up clock from this point and
// never sleep.
const auto t0 = Table::Clock::time_point{};

TEST(UdpFlowTable, AFlowPerClientAndDestination) {
  Table table(10, 60s, 30s);
  EXPECT_EQ(table.use(flow(1), t0), nullptr);
  // add returns the value of a flow it had to evict, and nothing when there was room.
  EXPECT_FALSE(table.add(flow(1), 1, t0));
  EXPECT_FALSE(table.add(flow(1, "10.200.0.3"), 2, t0));
  EXPECT_FALSE(table.add(flow(1, "10.200.0.2", 54), 3, t0));
  EXPECT_FALSE(table.add(flow(1, "2001:db8::1"), 4, t0));
  EXPECT_FALSE(table.add(flow(2), 5, t0));
  EXPECT_EQ(table.size(), 5u);
  // Each key differs from flow(1) in one respect: destination address, destination port, address
  // family or client port. A key that left one out would merge two flows, and the size and values
  // would not match.
  const std::vector<std::pair<UdpFlowKey, int>> expected{{flow(1), 1},
                                                         {flow(1, "10.200.0.3"), 2},
                                                         {flow(1, "10.200.0.2", 54), 3},
                                                         {flow(1, "2001:db8::1"), 4},
                                                         {flow(2), 5}};
  for (const auto& [key, value] : expected) {
    ASSERT_NE(table.use(key, t0), nullptr) << value;
    EXPECT_EQ(*table.use(key, t0), value);
    EXPECT_EQ(*table.answer(key, t0), value);
  }
  EXPECT_EQ(table.answer(flow(3), t0), nullptr) << "an answer opens no flow";
  EXPECT_EQ(table.size(), 5u);
}

TEST(UdpFlowTable, FlowsEndAfterTheirIdleTime) {
  // The table gives answered flows 60 s and unanswered ones 30 s, counted from the last use, and a
  // flow ends at exactly its time. An unanswered flow used at 20 s is alive at 49 s and gone at 50
  // s.
  const struct Case {
    const char* what;
    bool answered;
    std::chrono::seconds lastUse;  // after opening at t0
    std::chrono::seconds sweep;    // when expire runs
    bool alive;
  } cases[] = {
      {"unanswered, just before its time", false, 0s, 29s, true},
      {"unanswered, at its time", false, 0s, 30s, false},
      {"unanswered, kept by the client's datagrams", false, 20s, 49s, true},
      {"unanswered, the client's datagrams stopped", false, 20s, 50s, false},
      {"answered, past the unanswered time", true, 0s, 59s, true},
      {"answered, at its time", true, 0s, 60s, false},
      {"answered, kept by traffic", true, 40s, 99s, true},
  };
  for (const Case& c : cases) {
    Table table(10, 60s, 30s);
    table.add(flow(1), 1, t0);
    // One answer is enough to move the flow to the longer time; it comes at t0, so the 60 s count
    // from there unless a later use moves them.
    if (c.answered) table.answer(flow(1), t0);
    table.use(flow(1), t0 + c.lastUse);
    table.add(flow(2), 2, t0 + c.sweep);  // opened at the sweep: alive in every case
    std::vector<int> expired;
    table.expire(t0 + c.sweep, [&](const UdpFlowKey& key, int value) {
      // Values equal client ports in this test, so the key passed to the callback can be rebuilt
      // from the value and checked against it.
      EXPECT_EQ(key, flow(value)) << c.what;
      expired.push_back(value);
    });
    EXPECT_EQ(expired, c.alive ? std::vector<int>{} : std::vector<int>{1}) << c.what;
    // use also shows that the flow left the table, and not only that the callback reported it.
    EXPECT_EQ(table.use(flow(1), t0 + c.sweep) != nullptr, c.alive) << c.what;
    EXPECT_NE(table.use(flow(2), t0 + c.sweep), nullptr) << c.what;
  }
}

TEST(UdpFlowTable, AFullTableMakesRoomByTheLeastRecentlyUsedUnansweredFirst) {
  enum Op { Add, Use, Answer };
  const struct Case {
    const char* what;
    std::vector<std::pair<Op, uint16_t>> ops;  // one a second, on flows named by their client port
    int evicted;                               // by the next flow added to the full table
  } cases[] = {
      {"the oldest", {{Add, 1}, {Add, 2}, {Add, 3}}, 1},
      {"a client's datagram makes a flow recent", {{Add, 1}, {Add, 2}, {Add, 3}, {Use, 1}}, 2},
      {"an unanswered flow before answered older ones", {{Add, 1}, {Add, 2}, {Add, 3}, {Answer, 1}, {Answer, 2}}, 3},
      {"answered only: the least recent use either way",
       {{Add, 1}, {Add, 2}, {Add, 3}, {Answer, 2}, {Answer, 1}, {Answer, 3}, {Use, 2}},
       1},
  };
  for (const Case& c : cases) {
    Table table(3, 60s, 30s);
    auto now = t0;
    for (const auto& [op, port] : c.ops) {
      // A second per step gives each operation its own time and so a strict order of use. The
      // longest case takes 7 s, well under both idle times, so only the capacity removes flows. In
      // that case the last uses are flow 1 at 5 s, flow 3 at 6 s and flow 2 at 7 s, so flow 1
      // goes.
      now += 1s;
      if (op == Add) {
        EXPECT_FALSE(table.add(flow(port), port, now)) << c.what;
      } else {
        EXPECT_NE(op == Use ? table.use(flow(port), now) : table.answer(flow(port), now), nullptr) << c.what;
      }
    }
    EXPECT_EQ(table.add(flow(9), 9, now + 1s), c.evicted) << c.what;
    EXPECT_EQ(table.size(), 3u) << c.what;
    EXPECT_EQ(table.use(flow(static_cast<uint16_t>(c.evicted)), now + 1s), nullptr) << c.what;
    EXPECT_NE(table.use(flow(9), now + 1s), nullptr) << c.what;
  }
}

TEST(UdpFlowTable, AFloodNeverGrowsItPastItsCapacity) {
  Table table(64, 60s, 30s);
  int evicted = 0;
  for (int i = 0; i < 100'000; ++i) {
    // All 100,000 keys differ: client ports run from 1 to 50,000 with destination port 53, then
    // again with 54. So i = 49,999 gives 50,000 and 53, and i = 50,000 gives 1 and 54.
    const auto key = flow(static_cast<uint16_t>(1 + i % 50'000), "10.200.0.2", static_cast<uint16_t>(53 + i / 50'000));
    // Tested for presence, not for value: the first flow carries 0, and its eviction has to count
    // too for the total to be 99,936. All flows are opened at t0, so none can leave by expiring.
    if (table.add(key, i, t0)) ++evicted;
  }
  EXPECT_EQ(table.size(), 64u);
  EXPECT_EQ(evicted, 100'000 - 64);
  EXPECT_EQ(table.clear().size(), 64u);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.evictOne());

  // With no capacity a flow is simply not kept: add reports no eviction and the size stays 0.
  Table none(0, 60s, 30s);
  EXPECT_FALSE(none.add(flow(1), 1, t0));
  EXPECT_EQ(none.size(), 0u);
}

}  // namespace
