// Line formats of the worker and device listings, and the shape of invite codes.
#include <gtest/gtest.h>

#include "tarnwick/account/listing.hpp"
#include "tarnwick/account/login.hpp"

namespace {

namespace pb = tarnwick::v1;

TEST(Listing, StateWords) {
  EXPECT_EQ(account::lowerTrim("WORKER_STATE_READY", "WORKER_STATE_"), "ready");
  EXPECT_EQ(account::lowerTrim("OTHER_Name", "WORKER_STATE_"), "other_name");
  EXPECT_EQ(account::workerStateWord(pb::WORKER_STATE_PROVISIONING), "provisioning");
  EXPECT_EQ(account::workerStateWord(pb::WORKER_STATE_UNSPECIFIED), "unspecified");
  EXPECT_EQ(account::workerStateWord(42), "unknown");
}

TEST(Listing, WorkerLines) {
  pb::Worker worker;
  worker.set_id("wk-1");
  worker.set_state(pb::WORKER_STATE_DEGRADED);
  worker.set_overlay_ip("10.77.0.1");
  EXPECT_EQ(account::workerLine(worker), "wk-1                     degraded       10.77.0.1 spec unknown\n");
  worker.mutable_spec()->set_vcpu(2);
  worker.mutable_spec()->set_mem_mb(4096);
  worker.mutable_spec()->set_disk_gb(40);
  worker.set_state(static_cast<pb::WorkerState>(99));
  worker.set_overlay_ip("");
  EXPECT_EQ(account::workerLine(worker), "wk-1                     unknown                 2 vCPU, 4096 MB, 40 GB\n");
  // An empty spec is still a spec.
  worker.mutable_spec()->Clear();
  EXPECT_EQ(account::specLine(worker), "0 vCPU, 0 MB, 0 GB");
}

TEST(Listing, DeviceLines) {
  pb::Device device;
  device.set_id("dev-1");
  device.set_name("laptop");
  device.set_platform("linux");
  device.set_state(pb::DEVICE_STATE_ACTIVE);
  device.set_overlay_ip("10.77.0.2");
  EXPECT_EQ(account::deviceLine(device, "dev-1"), "dev-1  laptop           linux    ACTIVE   10.77.0.2  (this device)\n");
  EXPECT_EQ(account::deviceLine(device, "dev-2"), "dev-1  laptop           linux    ACTIVE   10.77.0.2\n");
  device.set_state(pb::DEVICE_STATE_UNSPECIFIED);
  device.set_name("\u00e9t\u00e9");  // padded by characters, not bytes
  EXPECT_EQ(account::deviceLine(device, ""), "dev-1  \u00e9t\u00e9              linux    UNSPECIFIED 10.77.0.2\n");
  device.set_state(static_cast<pb::DeviceState>(7));
  EXPECT_EQ(account::deviceLine(device, ""), "dev-1  \u00e9t\u00e9              linux    UNKNOWN  10.77.0.2\n");
  // An unregistered device (empty ID) marks nothing, not even a device without ID.
  device.set_id("");
  EXPECT_EQ(account::deviceLine(device, "").find("(this device)"), std::string::npos);
}

TEST(Login, InviteCodeShape) {
  struct Row {
    const char* text;
    bool invite;
  };
  const Row rows[] = {
      {"3TQ8M-ZRW6D", true},    {"3tq8m-zrw6d", true},    {"3TQ8MZRW6D", true},     {"  3tq8m-ZRW6D \n", true},
      {"1234567890", true},     {"123456", false},        {"3TQ8-MZRW6D", false},   {"3TQ8M--RW6D", false},
      {"3TQ8M-ZRW6", false},    {"3TQ8M-ZRW6DX", false},  {"3TQ8M_ZRW6D", false},   {"3TQ8M ZRW6D", false},
      {"", false},              {"3TQ8M-ZRW6D-", false},  {"\u00e93Q8M-ZRW6D", false},
  };
  for (const auto& row : rows) EXPECT_EQ(account::looksLikeInviteCode(row.text), row.invite) << row.text;
}

}  // namespace
