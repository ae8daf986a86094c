// The socket file rules: the directory is world-readable so tools can list devices, the socket itself
// is owner-only; a stale file from a dead process is replaced, a live one is never taken over.
#include "platform/wireguard/uapi_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/go_quote.hpp"
#include "platform/base/interface_name.hpp"
#include "platform/wireguard/device.hpp"

namespace wireguard {

namespace {

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// True when something accepts connections on the socket file at `path`.
bool answers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_un address = addressOf(path);
  const bool live = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return live;
}

}  // namespace

std::unique_ptr<UapiListener> UapiListener::open(const std::string& name, const std::string& directory) {
  if (!base::isInterfaceName(name)) {
    throw base::Error("invalid interface name " + base::goQuote(name));
  }
  const std::string path = directory + "/" + name + ".sock";
  if (path.size() >= sizeof(sockaddr_un::sun_path)) throw base::Error("socket path too long: " + path);
  base::makeDirs(directory, 0755);

  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (answers(path)) throw base::systemError(EADDRINUSE, "socket " + path + " is in use");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw base::systemError(errno, "remove " + path);
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw base::systemError(errno, "socket");
  const sockaddr_un address = addressOf(path);
  const mode_t previous = ::umask(077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bindErrno = errno;
  ::umask(previous);
  if (bound != 0) {
    ::close(fd);
    throw base::systemError(bindErrno, "bind " + path);
  }
  if (::listen(fd, 16) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    throw base::systemError(err, "listen " + path);
  }
  return std::unique_ptr<UapiListener>(new UapiListener(fd, path));
}

UapiListener::~UapiListener() {
  close();
  ::close(fd_);
}

int UapiListener::accept() {
  while (!closed_.load()) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR && errno != ECONNABORTED) return -1;
  }
  return -1;
}

void UapiListener::close() {
  if (closed_.exchange(true)) return;
  // Wakes a thread blocked in accept() without freeing the descriptor under it.
  ::shutdown(fd_, SHUT_RDWR);
  ::unlink(path_.c_str());
}

UapiServer::UapiServer(Device& device, std::unique_ptr<UapiListener> listener)
    : device_(device), listener_(std::move(listener)) {
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

UapiServer::~UapiServer() { stop(); }

void UapiServer::acceptLoop() {
  while (true) {
    const int fd = listener_->accept();
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    if (stopped_) {
      ::close(fd);
      return;
    }
    reapFinished();
    Connection& connection = connections_.emplace_back();
    connection.control = ::dup(fd);
    connection.thread = std::thread([this, fd, &connection] {
      device_.serveUapi(fd);
      std::lock_guard done(mutex_);
      ::close(connection.control);
      connection.control = -1;
      connection.done = true;
    });
  }
}

void UapiServer::reapFinished() {
  // A finished thread set `done` under the lock we hold, so all it has left to do is return.
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void UapiServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  listener_->close();
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard lock(mutex_);
    for (Connection& connection : connections_) {
      if (connection.control >= 0) ::shutdown(connection.control, SHUT_RDWR);
    }
  }
  // Nothing adds connections any more.
  for (Connection& connection : connections_) connection.thread.join();
  connections_.clear();
}

}  // namespace wireguard
