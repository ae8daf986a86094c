// The UAPI "get" answer and the socket protocol: "get=1" and "set=1" operations, several per
// connection, each answered with key lines and an errno line. Any other first line ends the connection,
// and so does a set too long to hold, once refused with EMSGSIZE.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/wireguard/device.hpp"

namespace wireguard {

namespace {

constexpr size_t MaxLine = 64 * 1024;
// The most text one "set" may carry: thousands of peers with their allowed IPs fit many times over,
// while a client that never sends the closing empty line cannot make the device hold more than this.
constexpr size_t MaxSetText = 1024 * 1024;

// Reads lines off the socket; what passed through it may hold keys, so it is wiped at the end.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader() { wipeBytes(buffer_.data(), buffer_.size()); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // False at end of stream, on a read error or on an over-long line.
  bool next(std::string& line) {
    while (true) {
      const size_t end = buffer_.find('\n', scanned_);
      if (end != std::string::npos) {
        line.assign(buffer_, start_, end - start_);
        start_ = scanned_ = end + 1;
        return true;
      }
      if (buffer_.size() - start_ > MaxLine) return false;
      buffer_.erase(0, start_);
      start_ = 0;
      scanned_ = buffer_.size();
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  size_t start_ = 0;    // where the unread part begins
  size_t scanned_ = 0;  // searched for a line end up to here
};

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string errnoLine(int code) { return "errno=" + std::to_string(code == 0 ? 0 : -code) + "\n\n"; }

}  // namespace

std::string Device::ipcGet() {
  std::string out;
  std::lock_guard lock(mutex_);
  writeGet(out);
  return out;
}

void Device::writeGet(std::string& out) {
  auto line = [&](std::string_view key, const std::string& value) {
    out.append(key);
    out.push_back('=');
    out.append(value);
    out.push_back('\n');
  };
  if (hasPrivateKey_) line("private_key", uapi::hexKey(privateKey_.data()));
  const uint16_t port = up_.load() ? boundPort_ : listenPort_;
  if (port != 0) line("listen_port", std::to_string(port));
  if (fwmark_ != 0) line("fwmark", std::to_string(fwmark_));
  for (const auto& [key, peer] : peers_) {
    line("public_key", uapi::hexKey(key.data()));
    line("preshared_key", uapi::hexKey(peer->presharedKey.data()));
    line("protocol_version", "1");
    const plainEndpoint endpoint = peer->endpoint.load();
    if (endpoint.valid()) line("endpoint", endpoint.dstToString());
    const int64_t handshake = peer->lastHandshakeWall.load(std::memory_order_relaxed);
    line("last_handshake_time_sec", std::to_string(handshake / 1'000'000'000));
    line("last_handshake_time_nsec", std::to_string(handshake % 1'000'000'000));
    line("tx_bytes", std::to_string(peer->txBytes.load(std::memory_order_relaxed)));
    line("rx_bytes", std::to_string(peer->rxBytes.load(std::memory_order_relaxed)));
    line("persistent_keepalive_interval", std::to_string(peer->timers.persistentKeepalive()));
    for (const base::IpPrefix& prefix : peer->allowedIps) line("allowed_ip", prefix.toString());
  }
}

void Device::serveUapi(int fd) {
  LineReader reader(fd);
  std::string line;
  while (reader.next(line)) {
    std::string reply;
    if (line == "get=1") {
      // The operation ends with an empty line; anything else there is refused.
      if (!reader.next(line)) break;
      reply = line.empty() ? ipcGet() + errnoLine(0) : errnoLine(EINVAL);
    } else if (line == "set=1") {
      std::string text;
      bool complete = false;
      bool tooLong = false;
      while (reader.next(line)) {
        if (line.empty()) {
          complete = true;
          break;
        }
        if (text.size() + line.size() + 1 > MaxSetText) {
          tooLong = true;
          break;
        }
        text.append(line).push_back('\n');
      }
      if (tooLong) {
        // Nothing of it is applied, and the rest of it is not read: the answer ends the connection.
        wipeBytes(text.data(), text.size());
        log_.errorf("uapi: set operation longer than " + std::to_string(MaxSetText) + " bytes refused");
        writeAll(fd, errnoLine(EMSGSIZE));
        break;
      }
      // A set cut off before its empty line is not applied.
      if (!complete) break;
      int code = 0;
      try {
        ipcSet(text);
      } catch (const UapiError& e) {
        code = e.code();
        log_.errorf(e.what());
      } catch (const std::exception& e) {
        code = ENOANO;
        log_.errorf(std::string("uapi: ") + e.what());
      }
      wipeBytes(text.data(), text.size());
      reply = errnoLine(code);
    } else {
      break;
    }
    const bool sent = writeAll(fd, reply);
    wipeBytes(reply.data(), reply.size());
    if (!sent) break;
  }
  wipeBytes(line.data(), line.size());
  ::close(fd);
}

}  // namespace wireguard
