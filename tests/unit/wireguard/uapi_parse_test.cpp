// Parsing of UAPI "set" text: every key in its section, and the errno each kind of bad line earns
// (with the lines before it kept, since a set applies as it goes).
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/wireguard/uapi.hpp"

namespace {

using namespace wireguard;

const std::string KeyA = "e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a";
const std::string KeyB = "58402e695ba1772b1cc9309755f043251ea77fdcf10fbe63989ceb7e19321376";

TEST(UapiParse, FullConfiguration) {
  const std::string text = "private_key=" + KeyA + "\nlisten_port=51820\nfwmark=0\nreplace_peers=true\npublic_key=" +
                           KeyB +
                           "\nupdate_only=true\nprotocol_version=1\npreshared_key=" + std::string(64, '0') +
                           "\nendpoint=[2001:db8::1%eth0]:443\npersistent_keepalive_interval=25\n"
                           "replace_allowed_ips=true\nallowed_ip=10.64.1.7/32\nallowed_ip=-fd00::/8\nremove=true\n";
  const uapi::ParsedSet parsed = uapi::parseSet(text);
  EXPECT_EQ(parsed.error, 0) << parsed.message;
  ASSERT_EQ(parsed.operations.size(), 13u);
  EXPECT_EQ(std::get<uapi::SetListenPort>(parsed.operations[1]).port, 51820);
  EXPECT_EQ(uapi::hexKey(std::get<uapi::SelectPeer>(parsed.operations[4]).key.data()), KeyB);
  EXPECT_TRUE(std::get<uapi::SetPresharedKey>(parsed.operations[6]).key.isZero());
  EXPECT_EQ(std::get<uapi::SetEndpoint>(parsed.operations[7]).endpoint.dstToString(), "[2001:db8::1]:443");
  EXPECT_EQ(std::get<uapi::AddAllowedIp>(parsed.operations[10]).prefix.toString(), "10.64.1.7/32");
  EXPECT_EQ(std::get<uapi::RemoveAllowedIp>(parsed.operations[11]).prefix.toString(), "fd00::/8");
  EXPECT_TRUE(std::holds_alternative<uapi::RemovePeer>(parsed.operations[12]));
}

// Host bits are cleared; an IPv4-mapped prefix stays IPv6, so it can be as long as any IPv6 one.
TEST(UapiParse, AllowedIpForms) {
  const std::string peer = "public_key=" + KeyB + "\n";
  struct Case {
    const char* value;
    const char* stored;  // null: refused
  };
  const Case cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.64.1.7/32", "10.64.1.7/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:db8::ff/120", "2001:db8::/120"},
      {"::ffff:10.1.2.3/128", "::ffff:10.1.2.3/128"},
      {"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
      {"10.0.0.0/33", nullptr},
      {"::/129", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"10.0.0.0/8x", nullptr},
      {"x/8", nullptr},
      {"fe80::%eth0/64", nullptr},
  };
  for (const Case& c : cases) {
    for (const bool removing : {false, true}) {
      const uapi::ParsedSet parsed = uapi::parseSet(peer + "allowed_ip=" + (removing ? "-" : "") + c.value + "\n");
      if (c.stored == nullptr) {
        EXPECT_EQ(parsed.error, EINVAL) << c.value;
        continue;
      }
      ASSERT_EQ(parsed.error, 0) << c.value << ": " << parsed.message;
      ASSERT_EQ(parsed.operations.size(), 2u) << c.value;
      const base::IpPrefix& prefix = removing ? std::get<uapi::RemoveAllowedIp>(parsed.operations[1]).prefix
                                              : std::get<uapi::AddAllowedIp>(parsed.operations[1]).prefix;
      EXPECT_EQ(prefix.toString(), c.stored) << c.value;
    }
  }
}

TEST(UapiParse, EmptyLineEndsTheText) {
  const uapi::ParsedSet parsed = uapi::parseSet("listen_port=1\n\nlisten_port=junk\n");
  EXPECT_EQ(parsed.error, 0);
  EXPECT_EQ(parsed.operations.size(), 1u);
  EXPECT_EQ(uapi::parseSet("").operations.size(), 0u);
  EXPECT_EQ(uapi::parseSet("fwmark=7").operations.size(), 1u);  // the last line may lack its newline
}

TEST(UapiParse, BadLines) {
  struct Case {
    std::string text;
    int error;
    size_t keptOperations;
  };
  const std::string peer = "public_key=" + KeyB + "\n";
  const Case cases[] = {
      {"listen_port=1\nno equals sign\nlisten_port=2\n", EPROTO, 1},
      {"bogus_key=1\n", EINVAL, 0},
      {"private_key=" + KeyA.substr(2) + "\n", EINVAL, 0},
      {"private_key=" + KeyA + "00\n", EINVAL, 0},
      {"private_key=" + std::string(62, '0') + "zz\n", EINVAL, 0},
      {"listen_port=65536\n", EINVAL, 0},
      {"listen_port=-1\n", EINVAL, 0},
      {"listen_port=+1\n", EINVAL, 0},
      {"listen_port=\n", EINVAL, 0},
      {"listen_port= 1\n", EINVAL, 0},
      {"fwmark=4294967296\n", EINVAL, 0},
      {"replace_peers=false\n", EINVAL, 0},
      {"public_key=xyz\n", EINVAL, 0},
      {peer + "endpoint=example.com:51820\n", EINVAL, 1},
      {peer + "endpoint=192.0.2.1\n", EINVAL, 1},
      {peer + "endpoint=192.0.2.1:70000\n", EINVAL, 1},
      {peer + "endpoint=2001:db8::1:51820\n", EINVAL, 1},
      {peer + "persistent_keepalive_interval=65536\n", EINVAL, 1},
      {peer + "allowed_ip=10.0.0.0\n", EINVAL, 1},
      {peer + "protocol_version=2\n", EINVAL, 1},
      {peer + "remove=yes\n", EINVAL, 1},
      {peer + "update_only=1\n", EINVAL, 1},
      {peer + "replace_allowed_ips=TRUE\n", EINVAL, 1},
      {peer + "listen_port=1\n", EINVAL, 1},  // interface keys are not allowed after a peer
      {peer + "private_key=" + KeyA + "\n", EINVAL, 1},
      {"preshared_key=" + KeyA + "\n", EINVAL, 0},  // peer keys are not allowed before one
      {"endpoint=192.0.2.1:1\n", EINVAL, 0},
      {std::string("listen_port=1\0\n", 15), EINVAL, 0},
  };
  for (const Case& c : cases) {
    const uapi::ParsedSet parsed = uapi::parseSet(c.text);
    EXPECT_EQ(parsed.error, c.error) << c.text;
    EXPECT_EQ(parsed.operations.size(), c.keptOperations) << c.text;
    EXPECT_FALSE(parsed.message.empty()) << c.text;
  }
}

}  // namespace
