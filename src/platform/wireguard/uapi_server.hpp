// The UAPI socket of a device: /var/run/wireguard/<name>.sock, a Unix stream socket that only its
// owner may use, and the accept loop that serves each connection on a thread of its own.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace wireguard {

class Device;

inline constexpr const char* DefaultUapiDirectory = "/var/run/wireguard";

class UapiListener {
 public:
  // Makes `directory` (mode 0755) when missing and listens on <directory>/<name>.sock, created under
  // file creation mask 077. A leftover socket file is removed, unless a live listener still answers on
  // it, in which case this fails. Throws base::Error.
  static std::unique_ptr<UapiListener> open(const std::string& name,
                                            const std::string& directory = DefaultUapiDirectory);
  ~UapiListener();
  UapiListener(const UapiListener&) = delete;
  UapiListener& operator=(const UapiListener&) = delete;

  // The next connection, or -1 once closed (or on a failure of accept itself).
  int accept();
  // Wakes accept() and removes the socket file. The descriptor is released by the destructor.
  void close();
  const std::string& path() const { return path_; }

 private:
  UapiListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  std::atomic<bool> closed_{false};
};

// Serves a device's UAPI connections until stop().
class UapiServer {
 public:
  UapiServer(Device& device, std::unique_ptr<UapiListener> listener);
  ~UapiServer();
  UapiServer(const UapiServer&) = delete;
  UapiServer& operator=(const UapiServer&) = delete;

  // Closes the listener, ends open connections and waits for every thread.
  void stop();

 private:
  struct Connection {
    int control = -1;  // a duplicate of the client's descriptor, for waking it at stop(); mutex_
    bool done = false;  // mutex_
    std::thread thread;
  };

  void acceptLoop();
  void reapFinished();

  Device& device_;
  std::unique_ptr<UapiListener> listener_;
  std::mutex mutex_;
  std::list<Connection> connections_;
  std::thread acceptThread_;
  bool stopped_ = false;
};

}  // namespace wireguard
