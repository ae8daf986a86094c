// The derived "network" and "resources" values of the worker status text.
#include <gtest/gtest.h>

#include "tarnwick/agent/commands.hpp"

namespace {

namespace pb = tarnwick::agent::v1;

TEST(StatusLines, Network) {
  struct Row {
    bool up;
    int peers;
    long age;
    const char* want;
  };
  // The checks have an order: a down interface hides peers and age, and zero peers hide the age.
  // An age of -1 means no handshake, while 0 is a real age and is printed.
  const Row rows[] = {
      {false, 3, 10, "interface down"},
      {true, 0, 10, "up, no peers yet"},
      {true, 0, -1, "up, no peers yet"},
      {true, 3, -1, "up, 3 peer(s), none connected yet"},
      {true, 3, 0, "up, 3 peer(s), last handshake 0s ago"},
      {true, 1, 125, "up, 1 peer(s), last handshake 125s ago"},
  };
  for (const auto& row : rows) {
    pb::GetStatusResponse r;
    r.set_network_up(row.up);
    r.set_peers(row.peers);
    r.set_last_handshake_age_seconds(row.age);
    EXPECT_EQ(agent::networkLine(&r), row.want) << row.up << " " << row.peers << " " << row.age;
  }
  // Without any status message the network counts as down.
  EXPECT_EQ(agent::networkLine(nullptr), "interface down");
}

TEST(StatusLines, Resources) {
  struct Row {
    double cpu;
    uint64_t memLimit, memUsed, diskLimit, diskUsed;
    const char* want;
  };
  // Each part is shown only when its own figure is above zero: cores for cpu, the limit for memory
  // and disk. So 7 MB used with no disk limit is left out, as is a cpu of -1. The last row gives
  // 1.00 because the double nearest to 1.005 lies slightly below it.
  const Row rows[] = {
      {0, 0, 0, 0, 0, "unknown"},
      {0.5, 2048, 100, 0, 0, "0.50 cpu, mem 100/2048 MB"},
      {2, 0, 500, 10240, 0, "2.00 cpu, disk 0/10240 MB"},
      {0, 1024, 0, 0, 7, "mem 0/1024 MB"},
      {-1, 0, 0, 20, 3, "disk 3/20 MB"},
      {1.005, 4096, 4000, 51200, 123, "1.00 cpu, mem 4000/4096 MB, disk 123/51200 MB"},
  };
  for (const auto& row : rows) {
    pb::ResourceLimits res;
    res.set_cpu_cores(row.cpu);
    res.set_mem_limit_mb(row.memLimit);
    res.set_mem_used_mb(row.memUsed);
    res.set_disk_limit_mb(row.diskLimit);
    res.set_disk_used_mb(row.diskUsed);
    EXPECT_EQ(agent::resourceLine(res), row.want) << row.want;
  }
}

}  // namespace
