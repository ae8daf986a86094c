// Runs the proxy engine from a configuration document until SIGINT or SIGTERM, so that bench/proxy can
// measure it as a process beside the other proxies.
//
//   tw-bench-engine DOCUMENT.json
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/base/descriptor_limit.hpp"
#include "platform/base/error.hpp"
#include "platform/proxy/document/engine_options.hpp"
#include "platform/proxy/engine/engine.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tw-bench-engine DOCUMENT.json\n");
    return 2;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  try {
    std::ifstream file(argv[1]);
    if (!file) throw base::Error(std::string("cannot read ") + argv[1]);
    const std::string document{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    proxy::EngineSettings settings;
    settings.log = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };
    settings.maxConnections = 100'000;
    base::raiseDescriptorLimit();
    auto engine = proxy::Engine::build(proxy::parseEngineOptions(document), settings);
    engine->start();
    int received = 0;
    sigwait(&stopSignals, &received);
    engine->close();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tw-bench-engine: %s\n", e.what());
    return 1;
  }
}
