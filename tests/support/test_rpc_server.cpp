// The test server: one thread accepting one connection at a time, which is all a blocking client needs.
#include "test_rpc_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace rpctest {
namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

std::size_t contentLength(const std::string& head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::stoul(lower.substr(at + 17));
}

}  // namespace

std::string rawResponse(const std::string& statusText, const std::vector<std::string>& headerLines,
                        const std::string& body) {
  std::string out = "HTTP/1.1 " + statusText + "\r\n";
  for (const auto& line : headerLines) out += line + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

TestServer::TestServer(const std::string& path) : path_(path) {
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) fail("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) fail("bind");
  start();
}

TestServer::TestServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) fail("bind");
  socklen_t len = sizeof(addr);
  if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
  port_ = ntohs(addr.sin_port);
  start();
}

void TestServer::start() {
  if (::listen(listenFd_, 16) != 0) fail("listen");
  if (::pipe2(stopFds_, O_CLOEXEC) != 0) fail("pipe2");
  thread_ = std::thread([this] { serve(); });
}

TestServer::~TestServer() {
  char byte = 0;
  if (::write(stopFds_[1], &byte, 1) != 1) std::terminate();
  thread_.join();
  ::close(listenFd_);
  ::close(stopFds_[0]);
  ::close(stopFds_[1]);
  if (!path_.empty()) ::unlink(path_.c_str());
}

void TestServer::respond(std::string raw) {
  std::lock_guard lock(mutex_);
  response_ = std::move(raw);
}

std::vector<std::string> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string TestServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool TestServer::waitReadable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFds_[0], POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return fds[1].revents == 0;
}

void TestServer::serve() {
  while (waitReadable(listenFd_)) {
    int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    handle(conn);
    ::close(conn);
  }
}

void TestServer::handle(int conn) {
  std::string raw;
  char buf[65536];
  auto readMore = [&] {
    if (!waitReadable(conn)) return false;
    ssize_t n = ::read(conn, buf, sizeof(buf));
    if (n <= 0) return false;
    raw.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t headEnd;
  while ((headEnd = raw.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore()) return;
  }
  std::size_t total = headEnd + 4 + contentLength(raw.substr(0, headEnd + 2));
  while (raw.size() < total) {
    if (!readMore()) return;
  }
  raw.resize(total);

  std::string response;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(raw);
    response = response_;
  }
  if (response.empty()) {
    // Say nothing; leave when the client gives up or the server stops.
    while (readMore()) {
    }
    return;
  }
  for (std::size_t sent = 0; sent < response.size();) {
    ssize_t n = ::send(conn, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace rpctest
