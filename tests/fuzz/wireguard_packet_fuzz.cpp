// Feeds hostile UDP datagrams to a running device through an in-memory transport. The first input byte
// picks how far the datagram gets:
//   0  as is;
//   1  with a valid mac1 for the device, so initiations and responses reach the handshake parser;
//   2  as the plaintext of a transport message on a live session, so it reaches the inner-packet
//      checks (IP header, length, allowed source) and the TUN adapter.
// The session comes from a handshake the harness makes with the device once, as its peer.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/wireguard/cookie.hpp"
#include "platform/wireguard/crypto.hpp"
#include "platform/wireguard/device.hpp"
#include "platform/wireguard/noise.hpp"
#include "platform/wireguard/tai64n.hpp"
#include "support/pipe_tun.hpp"

namespace {

using namespace wireguard;

// Time stands still, so the session never expires while fuzzing.
class StillClock final : public Clock {
 public:
  Nanos monotonic() const override { return std::chrono::hours(1); }
  std::chrono::system_clock::time_point wall() const override { return start_; }

 private:
  const std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
};

// A transport whose receive side hands out the datagrams the harness delivers, one at a time, and
// whose send side keeps what the device sent.
class MemoryBind final : public Bind {
 public:
  Opened open(uint16_t) override {
    std::lock_guard lock(mutex_);
    closed_ = false;
    ReceiveFunc receive = [this](std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes,
                                 std::span<plainEndpoint> endpoints) -> IoResult {
      std::unique_lock lock(mutex_);
      busy_ = false;
      changed_.notify_all();
      changed_.wait(lock, [&] { return closed_ || !inbox_.empty(); });
      if (closed_) return {0, ErrClosed};
      const std::vector<uint8_t> datagram = std::move(inbox_.front());
      inbox_.pop_front();
      busy_ = true;
      sizes[0] = std::min(datagram.size(), buffers[0].size());
      if (sizes[0] != 0) std::memcpy(buffers[0].data(), datagram.data(), sizes[0]);
      endpoints[0] = *parseEndpoint("192.0.2.9:51820");
      return {1, 0};
    };
    return Opened{{std::move(receive)}, 51820};
  }
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  void setMark(uint32_t) override {}
  IoResult send(std::span<const std::span<const uint8_t>> buffers, const plainEndpoint&) override {
    std::lock_guard lock(mutex_);
    if (sent_.size() > 64) sent_.clear();  // only the handshake's response is ever looked at
    for (const auto& buffer : buffers) sent_.emplace_back(buffer.begin(), buffer.end());
    changed_.notify_all();
    return {buffers.size(), 0};
  }
  std::optional<plainEndpoint> parseEndpoint(std::string_view text) const override { return wireguard::parseEndpoint(text); }
  size_t batchSize() const override { return 1; }

  // Hands a datagram to the device and waits until its receive thread is done with it.
  void deliver(std::vector<uint8_t> datagram) {
    std::unique_lock lock(mutex_);
    inbox_.push_back(std::move(datagram));
    changed_.notify_all();
    changed_.wait(lock, [&] { return closed_ || (inbox_.empty() && !busy_); });
  }

  // The first datagram sent of `size` bytes, waiting for it a little.
  std::optional<std::vector<uint8_t>> sentOfSize(size_t size) {
    std::unique_lock lock(mutex_);
    std::optional<std::vector<uint8_t>> found;
    changed_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (const auto& datagram : sent_) {
        if (datagram.size() == size) found = datagram;
      }
      return found.has_value();
    });
    sent_.clear();
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> inbox_;
  std::vector<std::vector<uint8_t>> sent_;
  bool closed_ = true;
  bool busy_ = false;
};

struct Harness {
  StillClock clock;
  wgtest::PacketPipe pipe;
  MemoryBind* bind = nullptr;
  std::unique_ptr<Device> device;
  SecretKey deviceKey = crypto::generatePrivateKey();
  SecretKey peerKey = crypto::generatePrivateKey();
  PublicKey devicePublic = crypto::publicKeyOf(deviceKey);
  MacKeys deviceMacs = MacKeys::forKey(devicePublic);
  SecretKey sendKey;
  uint32_t receiverIndex = 0;
  uint64_t counter = 0;

  Harness() {
    auto memory = std::make_unique<MemoryBind>();
    bind = memory.get();
    DeviceOptions options;
    options.clock = &clock;
    device = std::make_unique<Device>(pipe.tun("fuzz1"), std::move(memory), Logger{}, options);
    device->ipcSet("private_key=" + uapi::hexKey(deviceKey.data()) + "\npublic_key=" +
                   uapi::hexKey(crypto::publicKeyOf(peerKey).data()) + "\nallowed_ip=10.0.0.0/8\nallowed_ip=fd00::/8\n");
    device->up();
    handshake();
  }

  // Plays the peer's side of a handshake with the device, leaving the transport keys in sendKey.
  void handshake() {
    const PublicKey peerPublic = crypto::publicKeyOf(peerKey);
    SecretKey staticStatic;
    crypto::dh(staticStatic.span(), peerKey, devicePublic);
    const SecretKey ephemeral = crypto::generatePrivateKey();
    const std::string_view id = Identifier;
    noise::SymmetricState state = noise::begin({reinterpret_cast<const uint8_t*>(id.data()), id.size()}, devicePublic);
    std::vector<uint8_t> initiationMessage(initiation::Size, 0);
    initiationMessage[0] = 1;
    storeLe32(initiationMessage.data() + initiation::Sender, 7);
    const Timestamp timestamp = tai64n(clock.wall());
    noise::writeInitiation(state, ephemeral, peerPublic, devicePublic, staticStatic, timestamp,
                           {initiationMessage.data() + initiation::Body, initiation::Mac1 - initiation::Body});
    CookieGenerator cookies;
    cookies.setPeerKey(devicePublic);
    cookies.addMacs(initiationMessage, clock.monotonic());
    bind->deliver(initiationMessage);
    const auto reply = bind->sentOfSize(response::Size);
    if (!reply) __builtin_trap();
    const SecretKey noPsk;
    noise::readResponse(state, ephemeral, peerKey, noPsk, {reply->data() + response::Body, response::Mac1 - response::Body}, {});
    SecretKey receiveKey;
    noise::split(state, sendKey, receiveKey);
    receiverIndex = loadLe32(reply->data() + response::Sender);
  }

  std::vector<uint8_t> sealed(const uint8_t* plain, size_t size) {
    std::vector<uint8_t> message(transport::HeaderSize + size + crypto::TagSize);
    storeLe32(message.data(), static_cast<uint32_t>(MessageType::Transport));
    storeLe32(message.data() + transport::Receiver, receiverIndex);
    storeLe64(message.data() + transport::Counter, counter);
    crypto::seal(sendKey, counter++, {plain, size}, {}, message.data() + transport::HeaderSize);
    return message;
  }

  void drainTun() {
    while (pipe.receive(std::chrono::milliseconds(0))) {
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  std::vector<uint8_t> datagram(data + 1, data + size);
  if (mode == 1 && datagram.size() >= 2 * crypto::MacSize) {
    const size_t at = datagram.size() - 2 * crypto::MacSize;
    crypto::mac(std::span<uint8_t, crypto::MacSize>(datagram.data() + at, crypto::MacSize), harness.deviceMacs.mac1,
                {datagram.data(), at});
  } else if (mode == 2) {
    datagram = harness.sealed(datagram.data(), datagram.size());
  }
  harness.bind->deliver(std::move(datagram));
  harness.drainTun();
  return 0;
}
