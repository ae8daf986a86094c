// The stock wg tool against our UAPI socket: show, showconf (and a setconf round trip), removing a
// peer, changing the listen port, a busy port, and the same configuration read back identically from
// our device and from wireguard-go.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "fixture.hpp"

namespace {

using namespace e2e;

std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

class WgTool : public NamespaceTest {};

TEST_F(WgTool, ShowShowconfSetAgainstOurSocket) {
  TunnelEnd ours(Impl::Ours, *pair, 'a');
  TunnelEnd theirs(Impl::WireguardGo, *pair, 'b');
  const Keys p1 = Keys::generate();
  const Keys p2 = Keys::generate();
  const std::string conf = "[Interface]\nPrivateKey = " + ours.keys().privateKey +
                           "\nListenPort = 51820\nFwMark = 0x1234\n\n[Peer]\nPublicKey = " + p1.publicKey +
                           "\nPresharedKey = " + generatePresharedKey() +
                           "\nEndpoint = 192.0.2.10:51820\nPersistentKeepalive = 25\n"
                           "AllowedIPs = 10.64.0.0/16, fd00:64::/64, 10.65.1.7/32\n\n[Peer]\nPublicKey = " +
                           p2.publicKey + "\nEndpoint = [2001:db8::5]:443\nAllowedIPs = 0.0.0.0/0\n";
  ours.setconf(conf);
  theirs.setconf(conf);

  // The same configuration reads back the same from both implementations.
  const auto ourDump = ours.wg({"show", ours.name(), "dump"});
  ASSERT_EQ(ourDump.status, 0) << ourDump.err;
  EXPECT_EQ(sortedLines(ourDump.out), sortedLines(theirs.wg({"show", theirs.name(), "dump"}).out));

  const std::string show = ours.wg({"show", ours.name()}).out;
  EXPECT_NE(show.find("public key: " + ours.keys().publicKey), std::string::npos) << show;
  EXPECT_NE(show.find("listening port: 51820"), std::string::npos) << show;
  EXPECT_NE(show.find("peer: " + p1.publicKey), std::string::npos) << show;
  EXPECT_NE(show.find("persistent keepalive: every 25 seconds"), std::string::npos) << show;

  // showconf | setconf changes nothing.
  const std::string showconf = ours.wg({"showconf", ours.name()}).out;
  EXPECT_EQ(sortedLines(showconf), sortedLines(theirs.wg({"showconf", theirs.name()}).out));
  ours.setconf(showconf);
  EXPECT_EQ(ours.wg({"showconf", ours.name()}).out, showconf);

  // Removing a peer.
  must("wg", {"set", ours.name(), "peer", p2.publicKey, "remove"});
  const std::string peers = ours.wg({"show", ours.name(), "peers"}).out;
  EXPECT_EQ(peers, p1.publicKey + "\n");

  // A new listen port, then a busy one: refused with the port kept.
  must("wg", {"set", ours.name(), "listen-port", "40000"});
  EXPECT_EQ(ours.wg({"show", ours.name(), "listen-port"}).out, "40000\n");
  int blocker = -1;
  inNamespace(ours.ns(), [&] {
    blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(40001);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  });
  const auto busy = ours.wg({"set", ours.name(), "listen-port", "40001"});
  EXPECT_NE(busy.status, 0);
  EXPECT_NE(busy.err.find("Address already in use"), std::string::npos) << busy.err;
  EXPECT_EQ(ours.wg({"show", ours.name(), "listen-port"}).out, "40000\n");
  ::close(blocker);
}

}  // namespace
