// The UDP transport's contract over real loopback sockets, and the endpoint's text and byte forms.
#include <gtest/gtest.h>

#include <thread>

#include "platform/wireguard/batch_bind.hpp"
#include "platform/wireguard/plain_bind.hpp"
#include "support/process.hpp"

namespace {

using namespace wireguard;
using namespace std::chrono_literals;

TEST(PlainEndpoint, TextAndBytes) {
  struct Case {
    const char* text;
    const char* canonical;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820", {192, 0, 2, 1, 0x6c, 0xca}},
      {"[::ffff:192.0.2.1]:1", "192.0.2.1:1", {192, 0, 2, 1, 1, 0}},  // IPv4-mapped becomes IPv4
      {"[2001:db8::1]:443", "[2001:db8::1]:443", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xbb, 1}},
      {"[fe80::1%eth0]:7", "[fe80::1]:7", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 7, 0}},
  };
  for (const Case& c : cases) {
    const auto endpoint = plainBind().parseEndpoint(c.text);
    ASSERT_TRUE(endpoint.has_value()) << c.text;
    EXPECT_EQ(endpoint->dstToString(), c.canonical);
    const EndpointBytes bytes = endpoint->dstToBytes();
    EXPECT_EQ(std::vector<uint8_t>(bytes.span().begin(), bytes.span().end()), c.bytes) << c.text;
    EXPECT_EQ(endpoint->srcToString(), "");
    EXPECT_FALSE(endpoint->srcIP().has_value());
  }
  for (const char* bad : {"", "192.0.2.1", "host.example:1", "[2001:db8::1]", "2001:db8::1:80", "[192.0.2.1]:1",
                          "192.0.2.1:65536", "192.0.2.1:-1", "192.0.2.1:", "[fe80::1%]:1"}) {
    EXPECT_FALSE(plainBind().parseEndpoint(bad).has_value()) << bad;
  }
}

TEST(PlainBind, OpenSendReceiveClose) {
  plainBind bind;
  EXPECT_EQ(bind.batchSize(), 1u);
  Bind::Opened opened = bind.open(0);
  ASSERT_EQ(opened.receivers.size(), 1u);
  ASSERT_NE(opened.port, 0);
  const plainEndpoint self{base::parseIpAddress("127.0.0.1"), opened.port};

  const std::vector<uint8_t> first{1, 2, 3};
  const std::vector<uint8_t> second(1400, 9);
  const std::span<const uint8_t> both[2] = {first, second};
  EXPECT_EQ(bind.send(both, self).count, 2u);

  std::vector<uint8_t> buffer(2000);
  const std::span<uint8_t> buffers[1] = {buffer};
  size_t sizes[1] = {0};
  plainEndpoint sources[1];
  ASSERT_EQ(opened.receivers[0](buffers, sizes, sources).count, 1u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(sizes[0])), first);
  EXPECT_EQ(sources[0], self);
  ASSERT_EQ(opened.receivers[0](buffers, sizes, sources).count, 1u);
  EXPECT_EQ(sizes[0], second.size());

  // Closing wakes a receiver that is waiting, and everything afterwards reports the closed error.
  IoResult blocked;
  std::thread waiter([&] { blocked = opened.receivers[0](buffers, sizes, sources); });
  std::this_thread::sleep_for(50ms);
  bind.close();
  waiter.join();
  EXPECT_EQ(blocked.error, ErrClosed);
  EXPECT_EQ(bind.send(both, self).error, ErrClosed);
  bind.close();  // closing a closed bind is fine

  Bind::Opened again = bind.open(opened.port);
  EXPECT_EQ(again.port, opened.port);
  EXPECT_THROW(bind.open(0), std::system_error);  // already open
}

// The mark that lets the transport's packets pass a capture's policy routing is on the socket in use
// and on one opened later, as the kernel itself reports it.
TEST(SocketBinds, MarkTheSocketInUseAndLaterOnes) {
  // The socket's mark as `ss` shows it ("fwmark:0x..."), or nothing.
  const auto markOf = [](uint16_t port) {
    const std::string out = testsupport::runProcess("ss", {"-uanHe", "sport", "=", ":" + std::to_string(port)}).out;
    const size_t at = out.find("fwmark:");
    return at == std::string::npos ? std::string() : out.substr(at + 7, out.find(' ', at) - at - 7);
  };
  plainBind plain;
  batchBind batch;
  for (SocketBind* bind : {static_cast<SocketBind*>(&plain), static_cast<SocketBind*>(&batch)}) {
    const uint16_t first = bind->open(0).port;
    EXPECT_EQ(markOf(first), "");
    bind->setMark(0x7477);
    EXPECT_EQ(markOf(first), "0x7477");
    bind->close();
    const uint16_t second = bind->open(0).port;
    EXPECT_EQ(markOf(second), "0x7477");
  }
}

}  // namespace
