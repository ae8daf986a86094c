// The UAPI exchange: connect, write the request, read up to the blank line that ends the reply (a device
// keeps the connection open for further requests), with a time limit on both directions and a bound on
// the reply's size. A socket file without a listener is what a device that ended leaves behind; such a
// device is looked for in the kernel like any other.
#include "platform/netlink/wireguard_client.hpp"

#include <linux/wireguard.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/interface_name.hpp"
#include "platform/base/key_bytes.hpp"
#include "platform/netlink/socket.hpp"
#include "platform/netlink/wireguard_genl.hpp"
#include "platform/netlink/wireguard_uapi.hpp"

namespace netlink {

namespace {

constexpr size_t MaxUapiReply = 16 * 1024 * 1024;
constexpr time_t UapiTimeoutSeconds = 10;

// Wipes a buffer that held key material when it goes out of scope.
template <class Buffer>
class WipeOnExit {
 public:
  explicit WipeOnExit(Buffer& buffer) : buffer_(buffer) {}
  ~WipeOnExit() { base::wipeBytes(buffer_.data(), buffer_.size()); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  Buffer& buffer_;
};

bool isSocket(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

[[noreturn]] void throwNoDevice() { throw base::systemError(ENODEV); }

// Sends `request` to the UAPI socket at `path` and returns the reply; nothing when no device listens.
std::optional<std::string> exchangeIfListening(const std::string& path, std::string_view request) {
  base::UniqueFd connection;
  try {
    connection = uapiConnect(path);
  } catch (const std::system_error& e) {
    if (e.code().value() == ECONNREFUSED || e.code().value() == ENOENT) return std::nullopt;
    throw;
  }
  return uapiExchange(connection, path, request);
}

}  // namespace

std::string uapiSocketPath(const std::string& name) { return "/var/run/wireguard/" + name + ".sock"; }

base::UniqueFd uapiConnect(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw base::systemError(errno, "UAPI socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw base::systemError(ENAMETOOLONG, "connect " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw base::systemError(errno, "connect " + path);
  }
  return fd;
}

std::string uapiExchange(const base::UniqueFd& connection, const std::string& path, std::string_view request) {
  const timeval timeout{UapiTimeoutSeconds, 0};
  ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(connection.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw base::systemError(errno == EAGAIN ? ETIMEDOUT : errno, "write to " + path);
    sent += static_cast<size_t>(n);
  }

  std::string reply;
  std::vector<char> chunk(4096);
  WipeOnExit wipeChunk(chunk);
  while (!(reply == "\n" || (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\n\n") == 0))) {
    const ssize_t n = ::recv(connection.get(), chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno == EAGAIN ? ETIMEDOUT : errno;
      base::wipeBytes(reply.data(), reply.size());
      throw base::systemError(code, "read from " + path);
    }
    if (n == 0) break;
    if (reply.size() + static_cast<size_t>(n) > MaxUapiReply) {
      base::wipeBytes(reply.data(), reply.size());
      throw base::systemError(EMSGSIZE, "read from " + path);
    }
    // Grown by hand so that no reallocation leaves an unwiped copy of the reply behind.
    if (reply.capacity() < reply.size() + static_cast<size_t>(n)) {
      std::string larger;
      larger.reserve(std::max(reply.capacity() * 2, reply.size() + static_cast<size_t>(n)));
      larger.append(reply);
      base::wipeBytes(reply.data(), reply.size());
      reply.swap(larger);
    }
    reply.append(chunk.data(), static_cast<size_t>(n));
  }
  return reply;
}

std::unique_ptr<WgClient> WgClient::open() {
  auto socket = std::make_unique<Socket>(NETLINK_GENERIC);
  std::vector<uint8_t> request = encodeGetFamily(WG_GENL_NAME);
  std::optional<uint16_t> familyId;
  try {
    socket->request(*reinterpret_cast<nlmsghdr*>(request.data()),
                    [&](const nlmsghdr& reply) { familyId = decodeFamilyId(reply); });
  } catch (const std::system_error& e) {
    if (e.code().value() != ENOENT) throw;
  }
  return std::unique_ptr<WgClient>(new WgClient(std::move(socket), familyId));
}

WgClient::WgClient(std::unique_ptr<Socket> socket, std::optional<uint16_t> familyId)
    : familyId_(familyId), socket_(std::move(socket)) {}

WgClient::~WgClient() = default;

WgDeviceState WgClient::device(const std::string& name) {
  if (!base::isInterfaceName(name)) throwNoDevice();  // also keeps the name inside /var/run/wireguard
  if (const std::string path = uapiSocketPath(name); isSocket(path)) {
    if (std::optional<std::string> reply = exchangeIfListening(path, "get=1\n\n")) {
      WipeOnExit wipeReply(*reply);
      WgDeviceState state = parseUapiGet(*reply);
      state.name = name;
      return state;
    }
  }
  if (!familyId_) throwNoDevice();
  std::vector<uint8_t> request = encodeGetDevice(name, *familyId_);
  WgDumpDecoder decoder;
  socket_->dump(
      *reinterpret_cast<nlmsghdr*>(request.data()), [&] { decoder.take(); },
      [&](const nlmsghdr& message) { decoder.add(message); });
  WgDeviceState state = decoder.take();
  if (state.name.empty()) state.name = name;
  return state;
}

void WgClient::configure(const std::string& name, const WgDeviceConfig& config) {
  if (!base::isInterfaceName(name)) throwNoDevice();  // also keeps the name inside /var/run/wireguard
  if (const std::string path = uapiSocketPath(name); isSocket(path)) {
    std::string request = uapiSetRequest(config);
    WipeOnExit wipeRequest(request);
    if (std::optional<std::string> reply = exchangeIfListening(path, request)) {
      checkUapiSetReply(*reply);
      return;
    }
  }
  if (!familyId_) throwNoDevice();
  std::vector<std::vector<uint8_t>> messages = encodeSetDevice(name, config, *familyId_);
  struct WipeAll {
    std::vector<std::vector<uint8_t>>& messages;
    ~WipeAll() {
      for (auto& message : messages) base::wipeBytes(message.data(), message.size());
    }
  } wipeMessages{messages};
  for (auto& message : messages) socket_->request(*reinterpret_cast<nlmsghdr*>(message.data()));
}

}  // namespace netlink
