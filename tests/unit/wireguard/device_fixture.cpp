// Support for the in-process device tests.
#include "device_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "platform/wireguard/crypto.hpp"
#include "platform/wireguard/plain_bind.hpp"
#include "platform/wireguard/uapi.hpp"

namespace wgtest {

using namespace wireguard;

std::vector<uint8_t> ipv4Packet(const char* source, const char* destination, size_t payload) {
  std::vector<uint8_t> packet(28 + payload);
  packet[0] = 0x45;
  packet[2] = static_cast<uint8_t>(packet.size() >> 8);
  packet[3] = static_cast<uint8_t>(packet.size());
  packet[8] = 64;
  packet[9] = 17;
  inet_pton(AF_INET, source, packet.data() + 12);
  inet_pton(AF_INET, destination, packet.data() + 16);
  for (size_t i = 0; i < payload; ++i) packet[28 + i] = static_cast<uint8_t>(i * 7 + 1);
  return packet;
}

std::vector<uint8_t> ipv6Packet(const char* source, const char* destination, size_t payload) {
  std::vector<uint8_t> packet(48 + payload);
  packet[0] = 0x60;
  const size_t length = 8 + payload;
  packet[4] = static_cast<uint8_t>(length >> 8);
  packet[5] = static_cast<uint8_t>(length);
  packet[6] = 17;
  packet[7] = 64;
  inet_pton(AF_INET6, source, packet.data() + 8);
  inet_pton(AF_INET6, destination, packet.data() + 24);
  for (size_t i = 0; i < payload; ++i) packet[48 + i] = static_cast<uint8_t>(i * 3 + 2);
  return packet;
}

std::string getField(const std::string& get, const std::string& peer, const std::string& key) {
  std::istringstream lines(get);
  std::string line;
  bool inSection = peer.empty();
  while (std::getline(lines, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (name == "public_key") inSection = value == peer;
    if (inSection && name == key) return value;
  }
  return "";
}

Node::Node(const std::string& name, const Clock* clock, bool underLoad) : key(crypto::generatePrivateKey()) {
  Logger logger;
  logger.error = [name](const std::string& line) { std::fprintf(stderr, "%s: %s\n", name.c_str(), line.c_str()); };
  DeviceOptions options;
  options.clock = clock;
  options.alwaysUnderLoad = underLoad;
  device = std::make_unique<Device>(pipe.tun(name), std::make_unique<plainBind>(), logger, options);
  device->ipcSet("private_key=" + privateHex() + "\n");
  device->up();
  port = static_cast<uint16_t>(std::stoi(getField(device->ipcGet(), "", "listen_port")));
}

std::string Node::publicHex() const { return uapi::hexKey(crypto::publicKeyOf(key).data()); }
std::string Node::privateHex() const { return uapi::hexKey(key.data()); }

namespace {

int loopbackSocket(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("loopback socket");
  }
  port = ntohs(address.sin_port);
  return fd;
}

void sendTo(int fd, uint16_t port, const std::vector<uint8_t>& datagram) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace

Relay::Relay(uint16_t a, uint16_t b) : fd_(loopbackSocket(port_)), a_(a), b_(b) {
  thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void Relay::run() {
  std::vector<uint8_t> buffer(70000);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;
    const uint16_t source = ntohs(from.sin_port);
    std::vector<uint8_t> datagram(buffer.begin(), buffer.begin() + n);
    {
      std::lock_guard lock(mutex_);
      seen_.emplace_back(source, datagram);
    }
    if (!forwarding_) continue;
    if (source == a_) sendTo(fd_, b_, datagram);
    if (source == b_) sendTo(fd_, a_, datagram);
  }
}

std::vector<std::vector<uint8_t>> Relay::seen(uint16_t from) {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<uint8_t>> out;
  for (const auto& [source, datagram] : seen_) {
    if (source == from) out.push_back(datagram);
  }
  return out;
}

void Relay::inject(uint16_t to, const std::vector<uint8_t>& datagram) { sendTo(fd_, to, datagram); }

uint16_t sendFromElsewhere(uint16_t port, const std::vector<uint8_t>& datagram) {
  uint16_t own = 0;
  const int fd = loopbackSocket(own);
  sendTo(fd, port, datagram);
  ::close(fd);
  return own;
}

}  // namespace wgtest
