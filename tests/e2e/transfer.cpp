// Sockets are created on threads that entered the namespaces; the I/O runs on ordinary threads.
#include "transfer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "netns.hpp"

namespace e2e {

namespace {

constexpr uint16_t Port = 5001;

std::string hexDigest(crypto_hash_sha256_state& state) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  char text[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(text, sizeof text, digest, sizeof digest);
  return text;
}

void setTimeouts(int fd) {
  const timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

}  // namespace

TransferResult tcpTransfer(const std::string& fromNs, const std::string& toNs, const std::string& toAddress, size_t bytes) {
  TransferResult result;
  sockaddr_storage storage{};
  socklen_t addressLength = 0;
  const int family = toAddress.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (family == AF_INET) {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_port = htons(Port);
    inet_pton(AF_INET, toAddress.c_str(), &address->sin_addr);
    addressLength = sizeof *address;
  } else {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(Port);
    inet_pton(AF_INET6, toAddress.c_str(), &address->sin6_addr);
    addressLength = sizeof *address;
  }
  const auto* address = reinterpret_cast<const sockaddr*>(&storage);

  int listener = -1;
  inNamespace(toNs, [&] {
    listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, address, addressLength) != 0 || ::listen(listener, 1) != 0) {
      result.error = std::string("listen: ") + std::strerror(errno);
    }
  });
  int client = -1;
  inNamespace(fromNs, [&] { client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  if (!result.error.empty()) {
    ::close(listener);
    ::close(client);
    return result;
  }

  std::thread receiver([&] {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    setTimeouts(connection);
    std::vector<unsigned char> buffer(1 << 16);
    while (true) {
      const ssize_t n = ::recv(connection, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      crypto_hash_sha256_update(&state, buffer.data(), static_cast<size_t>(n));
      result.receivedBytes += static_cast<size_t>(n);
    }
    ::close(connection);
    result.receivedDigest = hexDigest(state);
  });

  setTimeouts(client);
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  if (::connect(client, address, addressLength) != 0) {
    result.error = std::string("connect: ") + std::strerror(errno);
    ::shutdown(listener, SHUT_RDWR);
  } else {
    std::vector<unsigned char> chunk(1 << 16);
    uint64_t seed = 0x243F6A8885A308D3ULL;
    for (size_t sent = 0; sent < bytes && result.error.empty();) {
      for (size_t i = 0; i < chunk.size(); i += 8) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        std::memcpy(chunk.data() + i, &seed, 8);
      }
      const size_t length = std::min(chunk.size(), bytes - sent);
      crypto_hash_sha256_update(&state, chunk.data(), length);
      for (size_t done = 0; done < length;) {
        const ssize_t n = ::send(client, chunk.data() + done, length - done, MSG_NOSIGNAL);
        if (n <= 0) {
          result.error = std::string("send: ") + std::strerror(errno);
          break;
        }
        done += static_cast<size_t>(n);
      }
      sent += length;
    }
    ::shutdown(client, SHUT_WR);
  }
  result.sentDigest = hexDigest(state);
  receiver.join();
  ::close(client);
  ::close(listener);
  return result;
}

}  // namespace e2e
