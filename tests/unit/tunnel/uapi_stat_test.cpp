// The UAPI path of the tunnel state reading against a real Unix socket whose other end answers with
// the texts a userspace device sends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "support/process.hpp"
#include "tarnwick/tunnel/wg_stat.hpp"

namespace {

// Listens on `path` and answers one connection with `reply` after reading the query.
class OneShotServer {
 public:
  OneShotServer(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    thread_ = std::thread([this] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[64];
      std::string got;
      while (got.find("\n\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
      query = got;
      (void)!::write(client, reply_.data(), reply_.size());
      ::close(client);
    });
  }
  ~OneShotServer() {
    thread_.join();
    ::close(fd_);
  }
  std::string query;

 private:
  int fd_ = -1;
  std::string reply_;
  std::thread thread_;
};

TEST(UapiStat, CountsPeersAndFindsTheNewestHandshake) {
  testsupport::TempDir tmp;
  const auto now = std::chrono::system_clock::now();
  const auto recent = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - 42;
  struct Row {
    std::string reply;
    int peers;
    bool handshake;
    std::string error;
  };
  const Row rows[] = {
      {"errno=0\n\n", 0, false, ""},
      {"private_key=aa\npublic_key=01\nlast_handshake_time_sec=0\npublic_key=02\nerrno=0\n\n", 2, false, ""},
      {"public_key=01\nlast_handshake_time_sec=100\nlast_handshake_time_nsec=5\npublic_key=02\n"
       "last_handshake_time_sec=" + std::to_string(recent) + "\nnonsense\nlast_handshake_time_sec=x\nerrno=0\n\n",
       2, true, ""},
      {"errno=2\n\n", 0, false, "errno 2"},
      {"public_key=01\n", 1, false, ""},  // the stream ends without the empty line
  };
  int n = 0;
  for (const Row& row : rows) {
    const std::string path = tmp.path() + "/s" + std::to_string(n++) + ".sock";
    std::string error;
    tunnel::StatResult stat;
    {
      OneShotServer server(path, row.reply);
      try {
        stat = tunnel::uapiStatAt(path);
      } catch (const std::exception& e) {
        error = e.what();
      }
      // Joined here: the query is complete.
    }
    if (!row.error.empty()) {
      EXPECT_EQ(error, "UAPI " + path + ": " + row.error);
      continue;
    }
    EXPECT_EQ(error, "") << row.reply;
    EXPECT_EQ(stat.peers, row.peers) << row.reply;
    if (row.handshake) {
      EXPECT_GE(stat.newest, std::chrono::seconds(42));
      EXPECT_LT(stat.newest, std::chrono::seconds(60));
    } else {
      EXPECT_EQ(stat.newest, tunnel::NoHandshake);
    }
  }
  const std::string missing = tmp.path() + "/none.sock";
  try {
    tunnel::uapiStatAt(missing);
    ADD_FAILURE() << "a missing socket was read";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("connect " + missing + ": no such file or directory"), std::string::npos) << e.what();
  }
}

TEST(RxPackets, AbsentForAMissingInterface) {
  EXPECT_FALSE(tunnel::rxPackets("tw-none-such").has_value());
  EXPECT_FALSE(tunnel::rxPackets("../lo").has_value());
  EXPECT_TRUE(tunnel::rxPackets("lo").has_value());
}

}  // namespace
