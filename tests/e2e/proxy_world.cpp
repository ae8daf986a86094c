// Origin servers, the SOCKS server that carries UDP and the in-process engine for the proxy tests.
#include "proxy_world.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "netns.hpp"
#include "platform/proxy/document/engine_options.hpp"

namespace e2e {
namespace {

// An IPv4 peer of a dual-stack socket reads as its IPv4 address.
std::string textOf(const sockaddr_in6& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&peer.sin6_addr)) ::inet_ntop(AF_INET, &peer.sin6_addr.s6_addr[12], text, sizeof text);
  else ::inet_ntop(AF_INET6, &peer.sin6_addr, text, sizeof text);
  return text;
}

}  // namespace

OriginServers::OriginServers(const std::string& ns, const std::vector<uint16_t>& ports) {
  // Made before the thread starts, because run() polls it as its stop signal.
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this, ns, ports] { run(ns, ports); });
  while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!failure_.empty()) throw std::runtime_error(failure_);
}

OriginServers::~OriginServers() {
  // An eventfd takes an eight-byte count. Nothing reads it back, so it stays readable and run()
  // sees it at its next poll.
  const uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  // Once the acceptor has ended nothing adds to workers_, so the vector can be walked below
  // without the lock.
  acceptor_.join();
  {
    // Held only for the shutdowns: serve() takes the same mutex on its way out, so joining the
    // workers under it would deadlock.
    std::lock_guard lock(mutex_);
    // Shutting down wakes a worker blocked in recv(), which then gets 0 and leaves its loop; the
    // worker closes the descriptor itself.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  ::close(stopFd_);
}

void OriginServers::run(const std::string& ns, std::vector<uint16_t> ports) {
  std::vector<pollfd> fds;
  const int nsFd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  // setns() moves only the calling thread, so the rest of the process stays in its own namespace
  // while the sockets below are made in this one.
  if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) failure_ = "cannot enter namespace " + ns;
  if (nsFd >= 0) ::close(nsFd);
  for (uint16_t port : ports) {
    if (!failure_.empty()) break;
    // Both families on one socket: a SOCKS server that resolves "localhost" may come from either.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1, off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // The zeroed address is the IPv6 wildcard, which with V6ONLY off also takes IPv4.
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 128) != 0) {
      failure_ = "origin server cannot listen on port " + std::to_string(port);
    }
    // The order matters to the loop below: the port at position k has its TCP socket at index 2k
    // and its UDP socket at 2k + 1.
    fds.push_back({fd, POLLIN, 0});
    // And a UDP socket on the same port that answers each datagram with where it came from.
    const int u = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::setsockopt(u, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (::bind(u, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) failure_ = "origin server cannot bind UDP port " + std::to_string(port);
    fds.push_back({u, POLLIN, 0});
  }
  // Set after the last write to failure_ in this thread, so the waiting constructor reads its
  // final value. Clients may connect from here on; the listen backlog holds them until the first
  // accept.
  ready_ = true;
  // Kept last, so the loops over i + 1 < size() pass over it.
  fds.push_back({stopFd_, POLLIN, 0});
  while (failure_.empty()) {
    ::poll(fds.data(), fds.size(), -1);
    if (fds.back().revents != 0) break;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      sockaddr_in6 peer{};
      socklen_t length = sizeof peer;
      if (i % 2 == 1) {
        char datagram[2048];
        if (::recvfrom(fds[i].fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&peer), &length) < 0) continue;
        const std::string answer = textOf(peer) + "\n";
        ::sendto(fds[i].fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
        continue;
      }
      const int c = ::accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (c < 0) continue;
      const std::string text = textOf(peer);
      // The descriptor is listed and its worker stored under one lock, before serve() can remove
      // it again.
      std::lock_guard lock(mutex_);
      connections_.push_back(c);
      workers_.emplace_back([this, c, text] { serve(c, text); });
    }
  }
  // The stop descriptor is left out; the destructor closes it after the join.
  for (size_t i = 0; i + 1 < fds.size(); ++i) ::close(fds[i].fd);
}

// Answers each request on the connection with the peer's address, until the client closes or asks to.
void OriginServers::serve(int fd, std::string peer) {
  // Bytes read past one request stay here, so two requests that arrive in one recv() both get an
  // answer without another read.
  std::string pending;
  char buffer[4096];
  for (;;) {
    const size_t end = pending.find("\r\n\r\n");
    if (end == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      continue;
    }
    const std::string head = pending.substr(0, end);
    pending.erase(0, end + 4);
    const std::string body = peer + "\n";
    const bool close = head.find("Connection: close") != std::string::npos;
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(body.size()) + (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
    // MSG_NOSIGNAL makes a client that has gone away an error here instead of a SIGPIPE that would
    // end the test process.
    if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()) || close) break;
  }
  std::lock_guard lock(mutex_);
  ::shutdown(fd, SHUT_RDWR);
  // Removed and closed under one lock; otherwise the destructor could shut down a number the
  // kernel had already given to another descriptor.
  std::erase(connections_, fd);
  ::close(fd);
}

EngineInNamespace::EngineInNamespace(const std::string& ns, const std::string& document, proxy::EngineSettings settings) {
  // Replaces any log callback the caller set. It holds shared ownership of the mutex and lines
  // rather than this object, so it stays valid for as long as the engine keeps it.
  settings.log = [mutex = mutex_, lines = lines_](std::string_view line) {
    std::lock_guard lock(*mutex);
    lines->emplace_back(line);
  };
  engine_ = proxy::Engine::build(proxy::parseEngineOptions(document), std::move(settings));
  // The loop's thread is started from a thread inside the namespace, so its sockets are made there.
  inNamespace(ns, [this] { engine_->start(); });
}

EngineInNamespace::~EngineInNamespace() { close(); }

void EngineInNamespace::close() {
  if (engine_) engine_->close();
  // Makes a second close(), such as the destructor's after an explicit one, do nothing. The log
  // lines remain readable.
  engine_.reset();
}

std::vector<std::string> EngineInNamespace::logLines() const {
  std::lock_guard lock(*mutex_);
  return *lines_;
}

int EngineInNamespace::countLog(const std::string& text) const {
  int n = 0;
  // Adds 0 or 1 per line, so a line that holds the text twice counts once.
  for (const auto& line : logLines()) n += line.find(text) != std::string::npos;
  return n;
}

int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

bool listening(const std::string& ns, uint16_t port) {
  // 200 tries with a 25 ms pause make the five seconds, plus whatever the connects take.
  for (int i = 0; i < 200; ++i) {
    bool up = false;
    inNamespace(ns, [&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(port);
      ::inet_pton(AF_INET, NetnsPair::OuterB, &at.sin_addr);
      // A completed TCP handshake is the whole check; each try uses a new socket and sends no
      // data.
      up = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
      ::close(fd);
    });
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

std::unique_ptr<testsupport::Background> startUdpSocksServer(const std::string& ns, const testsupport::TempDir& dir,
                                                             uint16_t port) {
  const std::string conf = dir.write("danted.conf",
                                     "logoutput: stderr\ninternal: 10.200.0.2 port = " + std::to_string(port) +
                                         "\nexternal: 10.200.0.2\n"
                                         "socksmethod: none\nclientmethod: none\nuser.privileged: root\n"
                                         "user.unprivileged: nobody\nclient pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                                         "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: udpassociate udpreply connect }\n");
  testsupport::BackgroundOptions quiet;
  quiet.stderrPath = dir.path() + "/danted.log";
  auto server = std::make_unique<testsupport::Background>(
      programPath("ip"), std::vector<std::string>{"netns", "exec", ns, programPath("danted"), "-f", conf}, quiet);
  if (!listening(ns, port)) throw std::runtime_error("danted does not listen on port " + std::to_string(port));
  return server;
}

}  // namespace e2e
