// A client for the process-owner test: opens a TCP connection or sends a UDP datagram (from an
// unconnected or a connected socket) to the address given, says "ready", and keeps its socket open
// until its standard input ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: owner_probe tcp|udp|udp-connected address port\n");
    return 2;
  }
  const std::string mode = argv[1];
  sockaddr_storage to{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
  const auto port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
  if (inet_pton(AF_INET, argv[2], &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = port;
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, argv[2], &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = port;
    length = sizeof *v6;
  } else {
    return 2;
  }
  const int fd = socket(to.ss_family, mode == "tcp" ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) return 1;
  const auto* address = reinterpret_cast<const sockaddr*>(&to);
  if (mode == "tcp" || mode == "udp-connected") {
    if (connect(fd, address, length) != 0) return 1;
  }
  if (mode != "tcp" && sendto(fd, "x", 1, 0, mode == "udp" ? address : nullptr, mode == "udp" ? length : 0) != 1) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  char buffer[64];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  close(fd);
  return 0;
}
