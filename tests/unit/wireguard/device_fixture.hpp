// Two devices in one process, joined over loopback UDP through a relay the test controls, with
// TUN adapters replaced by packet pipes and an adjustable clock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/wireguard/clock.hpp"
#include "platform/wireguard/device.hpp"
#include "support/pipe_tun.hpp"

namespace wgtest {

class FakeClock final : public wireguard::Clock {
 public:
  wireguard::Nanos monotonic() const override { return wireguard::Nanos(now_.load()); }
  std::chrono::system_clock::time_point wall() const override {
    return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(monotonic() - first_);
  }
  void advance(wireguard::Nanos by) { now_ += by.count(); }

 private:
  const wireguard::Nanos first_{std::chrono::hours(1)};
  std::atomic<int64_t> now_{first_.count()};
  const std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
};

// An IPv4 packet (UDP inside, checksums left zero: nothing on this path checks them).
std::vector<uint8_t> ipv4Packet(const char* source, const char* destination, size_t payload);
std::vector<uint8_t> ipv6Packet(const char* source, const char* destination, size_t payload);

// The value of `key` in a UAPI get answer, within the peer section of `peer` (hex) or the interface
// section when `peer` is empty. Empty when absent.
std::string getField(const std::string& get, const std::string& peer, const std::string& key);

struct Node {
  Node(const std::string& name, const wireguard::Clock* clock, bool underLoad = false);
  std::string publicHex() const;
  std::string privateHex() const;

  PacketPipe pipe;
  wireguard::SecretKey key;
  std::unique_ptr<wireguard::Device> device;
  uint16_t port = 0;
};

// Forwards datagrams between two local ports and keeps what passed, for replays and inspection.
class Relay {
 public:
  Relay(uint16_t a, uint16_t b);
  ~Relay();
  uint16_t port() const { return port_; }
  // Datagrams that came from `from` (a or b), oldest first.
  std::vector<std::vector<uint8_t>> seen(uint16_t from);
  // Sends `datagram` to `to` from the relay's own socket.
  void inject(uint16_t to, const std::vector<uint8_t>& datagram);
  void setForwarding(bool on) { forwarding_ = on; }

 private:
  void run();
  uint16_t port_ = 0;  // before fd_: the socket's constructor fills it in
  int fd_;
  uint16_t a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> forwarding_{true};
  std::mutex mutex_;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> seen_;
  std::thread thread_;
};

// Sends one datagram from a fresh loopback socket to 127.0.0.1:port; returns the socket's port.
uint16_t sendFromElsewhere(uint16_t port, const std::vector<uint8_t>& datagram);

}  // namespace wgtest
