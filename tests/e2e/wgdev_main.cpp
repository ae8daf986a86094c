// tw-wgdev: runs one userspace WireGuard device on a TUN interface, for tests and benchmarks that put it
// in a network namespace. Usage: tw-wgdev [--under-load] IFNAME [UAPI-SET-FILE]
// It applies the file's UAPI "set" text, serves the UAPI socket /var/run/wireguard/IFNAME.sock, brings
// the device up, prints "ready <listen-port>" and runs until SIGINT or SIGTERM, until the TUN interface
// disappears, or until its parent process ends. TARNWICK_WG_PLAIN=1 selects the plain adapters.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/wireguard/adapters.hpp"
#include "platform/wireguard/device.hpp"
#include "platform/wireguard/uapi_server.hpp"

namespace {

int usage() {
  std::cerr << "usage: tw-wgdev [--under-load] IFNAME [UAPI-SET-FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool underLoad = false;
  int at = 1;
  if (at < argc && std::strcmp(argv[at], "--under-load") == 0) {
    underLoad = true;
    ++at;
  }
  if (argc - at < 1 || argc - at > 2) return usage();
  const std::string name = argv[at];

  // A test or benchmark that dies takes its devices with it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);

  // Every thread inherits this mask; the main thread takes the signals with sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    wireguard::Logger logger;
    logger.error = [name](const std::string& line) { std::fprintf(stderr, "tw-wgdev %s: %s\n", name.c_str(), line.c_str()); };
    wireguard::DeviceOptions options;
    options.alwaysUnderLoad = underLoad;
    wireguard::Adapters adapters = wireguard::openAdapters(name, wireguard::DefaultMtu);
    wireguard::Device device(std::move(adapters.tun), std::move(adapters.bind), logger, options);
    if (argc - at == 2) device.ipcSet(base::readFile(argv[at + 1]));
    wireguard::UapiServer server(device, wireguard::UapiListener::open(name));
    device.up();

    std::string port = "0";
    const std::string get = device.ipcGet();
    if (const size_t found = get.find("listen_port="); found != std::string::npos) {
      port = get.substr(found + 12, get.find('\n', found) - found - 12);
    }
    std::printf("ready %s\n", port.c_str());
    std::fflush(stdout);

    // A failing TUN adapter ends the process the way a signal does.
    std::thread watcher([&device] {
      device.wait();
      kill(getpid(), SIGTERM);
    });
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    device.close();
    watcher.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tw-wgdev: %s\n", e.what());
    return 1;
  }
  return 0;
}
