// The client side of the proxy benchmarks: reaches tw-bench-sink directly, through a SOCKS5 proxy (the
// CONNECT command) or through an HTTP proxy (CONNECT), and measures one of:
//   transfer BYTES            one connection downloads BYTES; prints seconds and Gbit/s
//   rate SECONDS PARALLEL     PARALLEL threads open a connection, fetch 100 bytes and close, again and
//                             again for SECONDS; prints connections per second, request latencies and
//                             failures (a connection that makes no progress for 10 seconds fails)
//   idle COUNT                opens COUNT connections that stay idle; prints "ready" and holds them
//                             until standard input closes
//
//   tw-bench-load none|socks5|http PROXY-ADDRESS:PORT SINK-ADDRESS:PORT MODE ARGS...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Connecting, sending or receiving: how long a connection may make no progress before it counts as failed.
constexpr time_t StallSeconds = 10;

enum class Via { None, Socks5, Http };

struct Endpoint {
  sockaddr_in address{};
  std::string text;
};

Endpoint parseEndpoint(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("not ADDRESS:PORT: " + text);
  Endpoint e;
  e.text = text;
  e.address.sin_family = AF_INET;
  e.address.sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &e.address.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + text);
  }
  return e;
}

void sendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void recvExactly(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = recv(fd, p, size, 0);
    if (n <= 0) throw std::runtime_error("connection closed early");
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Reads up to the end of a response head and returns what came after it.
std::string readHead(int fd, std::string& head) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = data.substr(0, end);
      return data.substr(end + 4);
    }
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) throw std::runtime_error("connection closed before the response head ended");
    data.append(buffer, static_cast<size_t>(n));
  }
}

class Client {
 public:
  Client(Via via, Endpoint proxy, Endpoint sink) : via_(via), proxy_(std::move(proxy)), sink_(std::move(sink)) {}

  // A connected socket that reaches the sink.
  int open() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A connection that stalls fails after a while instead of holding up the whole measurement.
    const timeval stall{StallSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
    const sockaddr_in& first = via_ == Via::None ? sink_.address : proxy_.address;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&first), sizeof first) != 0) {
      close(fd);
      throw std::runtime_error("connect failed");
    }
    try {
      if (via_ == Via::Socks5) socks5(fd);
      if (via_ == Via::Http) httpConnect(fd);
    } catch (...) {
      close(fd);
      throw;
    }
    return fd;
  }

 private:
  void socks5(int fd) const {
    const unsigned char greeting[] = {5, 1, 0};
    sendAll(fd, greeting, sizeof greeting);
    unsigned char choice[2];
    recvExactly(fd, choice, 2);
    if (choice[0] != 5 || choice[1] != 0) throw std::runtime_error("SOCKS5 proxy refused no-auth");
    unsigned char request[10] = {5, 1, 0, 1};
    std::memcpy(request + 4, &sink_.address.sin_addr, 4);
    std::memcpy(request + 8, &sink_.address.sin_port, 2);
    sendAll(fd, request, sizeof request);
    unsigned char reply[4];
    recvExactly(fd, reply, 4);
    if (reply[1] != 0) throw std::runtime_error("SOCKS5 CONNECT refused with " + std::to_string(reply[1]));
    const size_t rest = reply[3] == 1 ? 6 : reply[3] == 4 ? 18 : 0;
    if (rest == 0) throw std::runtime_error("SOCKS5 reply with an unexpected address type");
    unsigned char bound[18];
    recvExactly(fd, bound, rest);
  }

  void httpConnect(int fd) const {
    const std::string request = "CONNECT " + sink_.text + " HTTP/1.1\r\nHost: " + sink_.text + "\r\n\r\n";
    sendAll(fd, request.data(), request.size());
    // Read byte by byte: nothing may be taken from the tunnelled stream that follows the head.
    std::string head;
    char c;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      recvExactly(fd, &c, 1);
      head.push_back(c);
    }
    if (head.compare(0, 12, "HTTP/1.1 200") != 0 && head.compare(0, 12, "HTTP/1.0 200") != 0) {
      throw std::runtime_error("HTTP CONNECT refused: " + head.substr(0, head.find('\r')));
    }
  }

  Via via_;
  Endpoint proxy_;
  Endpoint sink_;
};

// Sends "GET /bytes/N" and reads the whole answer; returns the number of body bytes read.
unsigned long long fetch(int fd, unsigned long long size, std::vector<char>& buffer) {
  const std::string request = "GET /bytes/" + std::to_string(size) + " HTTP/1.1\r\nHost: sink\r\n\r\n";
  sendAll(fd, request.data(), request.size());
  std::string head;
  unsigned long long got = readHead(fd, head).size();
  while (got < size) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) throw std::runtime_error("connection closed during the body");
    got += static_cast<unsigned long long>(n);
  }
  return got;
}

int transfer(const Client& client, unsigned long long size) {
  std::vector<char> buffer(1 << 20);
  const auto start = Clock::now();
  const int fd = client.open();
  const unsigned long long got = fetch(fd, size, buffer);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  std::printf("bytes=%llu seconds=%.3f gbps=%.3f\n", got, seconds, static_cast<double>(got) * 8 / seconds / 1e9);
  return 0;
}

int rate(const Client& client, double seconds, int parallel) {
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(parallel));
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; ++t) {
    threads.emplace_back([&, t] {
      std::vector<char> buffer(4096);
      while (!stop.load(std::memory_order_relaxed)) {
        const auto start = Clock::now();
        try {
          const int fd = client.open();
          fetch(fd, 100, buffer);
          close(fd);
          latencies[static_cast<size_t>(t)].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        } catch (const std::exception&) {
          failures.fetch_add(1);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& thread : threads) thread.join();
  std::vector<double> all;
  for (const auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
  if (all.empty()) {
    std::printf("conns_per_sec=0 failures=%ld\n", failures.load());
    return 1;
  }
  std::sort(all.begin(), all.end());
  std::printf("conns_per_sec=%.0f median_us=%.1f p99_us=%.1f failures=%ld\n", static_cast<double>(all.size()) / seconds,
              all[all.size() / 2], all[all.size() * 99 / 100], failures.load());
  return 0;
}

int idle(const Client& client, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = client.open();
    const std::string request = "GET /hold HTTP/1.1\r\nHost: sink\r\n\r\n";
    sendAll(fd, request.data(), request.size());
    fds.push_back(fd);
  }
  std::printf("ready %d\n", count);
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  for (int fd : fds) close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: tw-bench-load none|socks5|http PROXY:PORT SINK:PORT transfer BYTES | rate SECONDS PARALLEL | "
                 "idle COUNT\n");
    return 2;
  }
  try {
    const std::string kind = argv[1];
    const Via via = kind == "socks5" ? Via::Socks5 : kind == "http" ? Via::Http : Via::None;
    const Client client(via, via == Via::None ? Endpoint{} : parseEndpoint(argv[2]), parseEndpoint(argv[3]));
    const std::string mode = argv[4];
    if (mode == "transfer") return transfer(client, std::strtoull(argv[5], nullptr, 10));
    if (mode == "rate" && argc >= 7) return rate(client, std::atof(argv[5]), std::atoi(argv[6]));
    if (mode == "idle") return idle(client, std::atoi(argv[5]));
    std::fprintf(stderr, "tw-bench-load: unknown mode %s\n", mode.c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tw-bench-load: %s\n", e.what());
    return 1;
  }
}
