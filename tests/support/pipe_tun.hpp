// A TUN adapter for in-process tests: packets go through a SOCK_SEQPACKET socket pair, so every
// message is one packet. The device holds one end; the test reads and writes the other.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/wireguard/tun.hpp"

namespace wgtest {

class PipeTun final : public wireguard::Tun {
 public:
  PipeTun(int fd, std::string name) : file_(fd), name_(std::move(name)) {}

  wireguard::IoResult read(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes, size_t offset) override {
    const ssize_t n = file_.run(0, POLLIN, [&](int fd) {
      return ::recv(fd, buffers[0].data() + offset, buffers[0].size() - offset, 0);
    });
    if (n < 0) return {0, errno};
    if (n == 0) return {0, wireguard::ErrClosed};
    sizes[0] = static_cast<size_t>(n);
    return {1, 0};
  }
  wireguard::IoResult write(std::span<const std::span<uint8_t>> buffers, size_t offset) override {
    wireguard::IoResult result;
    for (const auto& buffer : buffers) {
      const ssize_t n = file_.run(1, POLLOUT, [&](int fd) {
        return ::send(fd, buffer.data() + offset, buffer.size() - offset, MSG_NOSIGNAL);
      });
      if (n < 0) return {result.count, errno};
      ++result.count;
    }
    return result;
  }
  const std::string& name() const override { return name_; }
  int mtu() const override { return 1420; }
  int file() const override { return file_.fd(); }
  wireguard::TunEvents& events() override { return events_; }
  size_t batchSize() const override { return 1; }
  void close() override {
    events_.close();
    file_.close();
  }

 private:
  wireguard::PollableFd file_;
  std::string name_;
  wireguard::TunEvents events_;
};

// The test's end of the pipe.
class PacketPipe {
 public:
  PacketPipe() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    deviceEnd_ = fds[0];
    testEnd_ = fds[1];
  }
  ~PacketPipe() { ::close(testEnd_); }
  PacketPipe(const PacketPipe&) = delete;
  PacketPipe& operator=(const PacketPipe&) = delete;

  // The adapter for the device (call once).
  std::unique_ptr<wireguard::Tun> tun(const std::string& name) { return std::make_unique<PipeTun>(deviceEnd_, name); }

  void send(const std::vector<uint8_t>& packet) const {
    if (::send(testEnd_, packet.data(), packet.size(), 0) != static_cast<ssize_t>(packet.size())) {
      throw std::runtime_error("pipe send");
    }
  }

  // The next packet the device wrote, or nothing within `timeout`.
  std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds timeout) const {
    pollfd p{testEnd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> packet(70000);
    const ssize_t n = ::recv(testEnd_, packet.data(), packet.size(), 0);
    if (n <= 0) return std::nullopt;
    packet.resize(static_cast<size_t>(n));
    return packet;
  }

 private:
  int deviceEnd_;
  int testEnd_;
};

}  // namespace wgtest
