// The far end of the proxy benchmarks: a small HTTP/1.1 server that answers "GET /bytes/N" with N bytes
// and keeps the connection for the next request, and never answers "GET /hold" so that a connection
// stays open and idle. One thread per connection: it serves every proxy under test the same way.
//
//   tw-bench-sink ADDRESS PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

const std::vector<char> Zeros(1 << 20, 0);

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool sendBody(int fd, unsigned long long size) {
  while (size > 0) {
    const size_t piece = size < Zeros.size() ? static_cast<size_t>(size) : Zeros.size();
    if (!sendAll(fd, Zeros.data(), piece)) return false;
    size -= piece;
  }
  return true;
}

void serve(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const size_t end = pending.find("\r\n\r\n");
    if (end == std::string::npos) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0 || pending.size() > 65536) break;
      pending.append(buffer, static_cast<size_t>(n));
      continue;
    }
    const std::string head = pending.substr(0, end);
    pending.erase(0, end + 4);
    constexpr std::string_view bytesPrefix = "GET /bytes/";
    if (head.starts_with("GET /hold")) {
      while (recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      break;
    }
    if (!head.starts_with(bytesPrefix)) break;
    const unsigned long long size = std::strtoull(head.c_str() + bytesPrefix.size(), nullptr, 10);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    if (!sendAll(fd, answer.data(), answer.size()) || !sendBody(fd, size)) break;
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tw-bench-sink ADDRESS PORT\n");
    return 2;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) {
    std::fprintf(stderr, "tw-bench-sink: not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4096) != 0) {
    std::perror("tw-bench-sink: listen");
    return 1;
  }
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(serve, fd).detach();
  }
}
