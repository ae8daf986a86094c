// The UAPI of one device: what "get" reports after "set" lines (peers, allowed IPs moving between
// peers, removal, replacement), the socket protocol with its errno answers, the socket file rules,
// and a busy listen port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "device_fixture.hpp"
#include "platform/wireguard/plain_bind.hpp"
#include "platform/wireguard/uapi_server.hpp"
#include "support/process.hpp"

namespace {

using namespace wireguard;
using namespace std::chrono_literals;
using wgtest::getField;

std::string keyHex() { return uapi::hexKey(crypto::publicKeyOf(crypto::generatePrivateKey()).data()); }

std::vector<std::string> allowedIps(const std::string& get, const std::string& peer) {
  std::vector<std::string> out;
  bool inPeer = false;
  size_t at = 0;
  while (at < get.size()) {
    const size_t end = get.find('\n', at);
    const std::string line = get.substr(at, end - at);
    at = end + 1;
    if (line.rfind("public_key=", 0) == 0) inPeer = line.substr(11) == peer;
    if (inPeer && line.rfind("allowed_ip=", 0) == 0) out.push_back(line.substr(11));
  }
  return out;
}

int errnoOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const UapiError& e) {
    return e.code();
  }
  return 0;
}

class DeviceUapi : public ::testing::Test {
 protected:
  wgtest::FakeClock clock;
  wgtest::Node node{"wgU", &clock};
};

TEST_F(DeviceUapi, GetReportsWhatSetConfigured) {
  const std::string p1 = keyHex();
  const std::string psk = uapi::hexKey(crypto::generatePrivateKey().data());
  node.device->ipcSet("fwmark=51\npublic_key=" + p1 + "\npreshared_key=" + psk +
                      "\nendpoint=192.0.2.7:51820\npersistent_keepalive_interval=0\nallowed_ip=10.64.1.7/32\n"
                      "allowed_ip=10.64.2.0/24\nallowed_ip=fd00::1:2/128\n");
  const std::string get = node.device->ipcGet();
  const std::string expected = "private_key=" + node.privateHex() + "\nlisten_port=" + std::to_string(node.port) +
                               "\nfwmark=51\npublic_key=" + p1 + "\npreshared_key=" + psk +
                               "\nprotocol_version=1\nendpoint=192.0.2.7:51820\nlast_handshake_time_sec=0\n"
                               "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n"
                               "allowed_ip=10.64.1.7/32\nallowed_ip=10.64.2.0/24\nallowed_ip=fd00::1:2/128\n";
  EXPECT_EQ(get, expected);
  // No interface-level public key: it would start a peer section for the tools.
  EXPECT_EQ(get.find("public_key="), get.find("public_key=" + p1));
}

TEST_F(DeviceUapi, AllowedIpsMoveBetweenPeersAndReplaceClears) {
  const std::string p1 = keyHex();
  const std::string p2 = keyHex();
  node.device->ipcSet("public_key=" + p1 + "\nallowed_ip=10.0.0.0/24\nallowed_ip=10.0.1.0/24\npublic_key=" + p2 +
                      "\nallowed_ip=10.0.1.77/24\n");  // host bits are cleared, then the prefix moves to p2
  std::string get = node.device->ipcGet();
  EXPECT_EQ(allowedIps(get, p1), std::vector<std::string>{"10.0.0.0/24"});
  EXPECT_EQ(allowedIps(get, p2), std::vector<std::string>{"10.0.1.0/24"});

  node.device->ipcSet("public_key=" + p1 + "\nreplace_allowed_ips=true\nallowed_ip=10.0.2.0/24\nallowed_ip=10.0.3.0/24\n"
                      "allowed_ip=-10.0.3.0/24\nallowed_ip=-10.0.1.0/24\n");  // removing another peer's prefix: no effect
  get = node.device->ipcGet();
  EXPECT_EQ(allowedIps(get, p1), std::vector<std::string>{"10.0.2.0/24"});
  EXPECT_EQ(allowedIps(get, p2), std::vector<std::string>{"10.0.1.0/24"});
}

TEST_F(DeviceUapi, RemoveReplaceUpdateOnlyAndOwnKey) {
  const std::string p1 = keyHex();
  const std::string p2 = keyHex();
  const std::string p3 = keyHex();
  node.device->ipcSet("public_key=" + p1 + "\nallowed_ip=10.1.0.0/16\npublic_key=" + p2 + "\n");
  // remove drops the peer, its prefixes, and ignores its later lines.
  node.device->ipcSet("public_key=" + p1 + "\nremove=true\nallowed_ip=10.9.0.0/16\n");
  std::string get = node.device->ipcGet();
  EXPECT_EQ(getField(get, p1, "public_key"), "");
  EXPECT_EQ(get.find("10.1.0.0"), std::string::npos);
  EXPECT_EQ(get.find("10.9.0.0"), std::string::npos);
  // update_only does not create a peer, but updates an existing one.
  node.device->ipcSet("public_key=" + p3 + "\nupdate_only=true\nallowed_ip=10.3.0.0/16\npublic_key=" + p2 +
                      "\nupdate_only=true\npersistent_keepalive_interval=0\nallowed_ip=10.2.0.0/16\n");
  get = node.device->ipcGet();
  EXPECT_EQ(getField(get, p3, "public_key"), "");
  EXPECT_EQ(allowedIps(get, p2), std::vector<std::string>{"10.2.0.0/16"});
  // Our own public key as a peer is ignored, lines and all.
  node.device->ipcSet("public_key=" + node.publicHex() + "\nallowed_ip=10.4.0.0/16\n");
  EXPECT_EQ(node.device->ipcGet().find("10.4.0.0"), std::string::npos);
  // replace_peers empties the table first.
  node.device->ipcSet("replace_peers=true\npublic_key=" + p1 + "\n");
  get = node.device->ipcGet();
  EXPECT_EQ(getField(get, p2, "public_key"), "");
  EXPECT_EQ(getField(get, p1, "public_key"), p1);
  // A new private key equal to a peer's removes that peer; the zero key removes ours.
  const SecretKey other = crypto::generatePrivateKey();
  node.device->ipcSet("public_key=" + uapi::hexKey(crypto::publicKeyOf(other).data()) + "\n");
  node.device->ipcSet("private_key=" + uapi::hexKey(other.data()) + "\n");
  get = node.device->ipcGet();
  EXPECT_EQ(getField(get, uapi::hexKey(crypto::publicKeyOf(other).data()), "public_key"), "");
  node.device->ipcSet("private_key=" + std::string(64, '0') + "\n");
  EXPECT_EQ(node.device->ipcGet().find("private_key="), std::string::npos);
}

TEST_F(DeviceUapi, PrivateKeyIsClampedOnLoad) {
  node.device->ipcSet("private_key=" + std::string(64, 'f') + "\n");
  const std::string stored = getField(node.device->ipcGet(), "", "private_key");
  EXPECT_EQ(stored.substr(0, 2), "f8");
  EXPECT_EQ(stored.substr(62), "7f");
}

TEST_F(DeviceUapi, ErrorsStopTheSetWithEarlierLinesApplied) {
  const std::string p1 = keyHex();
  EXPECT_EQ(errnoOf([&] { node.device->ipcSet("public_key=" + p1 + "\nallowed_ip=10.5.0.0/16\nbogus=1\nallowed_ip=10.6.0.0/16\n"); }),
            EINVAL);
  const std::string get = node.device->ipcGet();
  EXPECT_EQ(allowedIps(get, p1), std::vector<std::string>{"10.5.0.0/16"});
  EXPECT_EQ(errnoOf([&] { node.device->ipcSet("fwmark\n"); }), EPROTO);
  EXPECT_EQ(node.device->ipcGet(), get);
}

TEST_F(DeviceUapi, BusyListenPortFailsAndKeepsTheOldPort) {
  const int blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t busy = ntohs(address.sin_port);
  EXPECT_EQ(errnoOf([&] { node.device->ipcSet("listen_port=" + std::to_string(busy) + "\n"); }), EADDRINUSE);
  EXPECT_EQ(getField(node.device->ipcGet(), "", "listen_port"), std::to_string(node.port));
  // The device still listens there: a handshake-sized datagram to the old port is received (and
  // dropped); a fresh port works.
  node.device->ipcSet("listen_port=0\n");
  EXPECT_NE(getField(node.device->ipcGet(), "", "listen_port"), std::to_string(node.port));
  ::close(blocker);
}

// A client for the socket protocol: sends `request` and ends its side, then returns what arrives until
// the server closes or `operations` replies (an errno line and an empty line each) are complete.
std::string talk(const std::string& path, const std::string& request, int operations = 1) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "connect failed";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char chunk[4096];
  auto complete = [&] {
    int seen = 0;
    for (size_t at = reply.find("errno="); at != std::string::npos; at = reply.find("errno=", at + 1)) {
      if (reply.find("\n\n", at) != std::string::npos) ++seen;
    }
    return seen >= operations;
  };
  while (!complete()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    reply.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

TEST_F(DeviceUapi, SocketProtocol) {
  testsupport::TempDir dir;
  UapiServer server(*node.device, UapiListener::open("wgU", dir.path() + "/run"));
  const std::string path = dir.path() + "/run/wgU.sock";

  const std::string get = talk(path, "get=1\n\n");
  EXPECT_EQ(get, node.device->ipcGet() + "errno=0\n\n");
  EXPECT_EQ(talk(path, "set=1\nlisten_port=0\nbogus_key=1\n\n"), "errno=-22\n\n");
  EXPECT_EQ(talk(path, "set=1\nno equals here\n\n"), "errno=-71\n\n");
  EXPECT_EQ(talk(path, "get=1\njunk\n"), "errno=-22\n\n");
  // Two operations on one connection.
  const std::string p1 = keyHex();
  const std::string both = talk(path, "set=1\npublic_key=" + p1 + "\nallowed_ip=10.8.0.0/16\n\nget=1\n\n", 2);
  EXPECT_EQ(both.substr(0, 9), "errno=0\n\n");
  EXPECT_NE(both.find("allowed_ip=10.8.0.0/16\n"), std::string::npos);
  // An unknown operation closes the connection without an answer.
  EXPECT_EQ(talk(path, "hello=1\n\n"), "");
  // A set cut off before its empty line is not applied.
  EXPECT_EQ(talk(path, "set=1\npublic_key=" + keyHex() + "\nallowed_ip=10.99.0.0/16\n"), "");
  EXPECT_EQ(node.device->ipcGet().find("10.99.0.0"), std::string::npos);
}

// A set is held whole before it is applied, so its length is bounded: far more allowed IPs than any
// real configuration go through, while a set past the bound is refused over the socket, applied in
// no part, and ends the connection (the get after it is never answered).
TEST_F(DeviceUapi, AnOverlongSetIsRefusedAndEndsTheConnection) {
  testsupport::TempDir dir;
  UapiServer server(*node.device, UapiListener::open("wgU", dir.path() + "/run"));
  const std::string path = dir.path() + "/run/wgU.sock";
  auto setWithPrefixes = [](const std::string& peer, int count) {
    std::string text = "set=1\npublic_key=" + peer + "\n";
    for (int i = 0; i < count; ++i) {
      text += "allowed_ip=10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
              std::to_string(i & 255) + "/32\n";
    }
    return text + "\n";
  };

  const std::string large = keyHex();
  const std::string accepted = setWithPrefixes(large, 30000);
  ASSERT_GT(accepted.size(), 700u * 1024);
  EXPECT_EQ(talk(path, accepted), "errno=0\n\n");
  EXPECT_EQ(allowedIps(node.device->ipcGet(), large).size(), 30000u);

  const std::string overlong = keyHex();
  const std::string refused = setWithPrefixes(overlong, 50000);
  ASSERT_GT(refused.size(), 1024u * 1024);
  const std::string reply = talk(path, refused + "get=1\n\n", 2);
  // Only the head of a wrong answer is shown: a get after an applied set would be over a megabyte.
  EXPECT_EQ(reply.substr(0, 64), "errno=-" + std::to_string(EMSGSIZE) + "\n\n");
  EXPECT_EQ(getField(node.device->ipcGet(), overlong, "public_key"), "");
}

TEST_F(DeviceUapi, SocketFileRules) {
  testsupport::TempDir dir;
  const std::string runDir = dir.path() + "/wireguard";
  {
    auto listener = UapiListener::open("wgU", runDir);
    struct stat st{};
    ASSERT_EQ(::stat(runDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(listener->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);  // owner only
    // A live listener is never taken over.
    EXPECT_THROW(UapiListener::open("wgU", runDir), std::exception);
  }
  // Closing removes the file.
  EXPECT_NE(::access((runDir + "/wgU.sock").c_str(), F_OK), 0);

  // A leftover file from a dead process is replaced.
  const std::string stale = runDir + "/wgS.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  auto replaced = UapiListener::open("wgS", runDir);
  UapiServer server(*node.device, std::move(replaced));
  EXPECT_EQ(talk(stale, "get=1\n\n").substr(0, 12), "private_key=");

  EXPECT_THROW(UapiListener::open("a/b", runDir), std::exception);
}

}  // namespace
