// Entry point of tarnwick-lab, the local stand-ins for what lies outside tarnwick: picks the
// stand-in from the first argument and reads its flags.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lab/agent_main.hpp"

namespace {

constexpr std::string_view kUsage = R"(Usage:
  tarnwick-lab agent --socket PATH [--fixture FILE]
      serve the worker agent's LocalService on a Unix socket
      (--socket defaults to $TARNWICK_AGENT_SOCKET when that is set)
      admin routes on the same socket, plain HTTP POST with a JSON body:
        /admin/state  {"status"|"info"|"context"|"doctor": <response in protobuf JSON>}
        /admin/fault  {"procedure": "GetStatus"|"*", "mode": "error"|"empty"|"gzip"|"text_error"|
                       "delay"|"close"|"garbage"|"off", "code", "message", "http_status", "ms"}
        /admin/reset  clear the faults and restore the starting state
  tarnwick-lab help
)";

struct UsageError {
  std::string text;
};

// Reads "--name value" or "--name=value" at args[i]; advances i past what it used.
std::optional<std::string> flagValue(const std::vector<std::string_view>& args, std::size_t& i, std::string_view name) {
  const std::string_view arg = args[i];
  if (arg.substr(0, name.size()) != name) return std::nullopt;
  if (arg.size() > name.size() && arg[name.size()] == '=') return std::string(arg.substr(name.size() + 1));
  if (arg.size() != name.size()) return std::nullopt;
  if (i + 1 >= args.size()) throw UsageError{"flag needs a value: " + std::string(name)};
  return std::string(args[++i]);
}

lab::AgentOptions parseAgentArgs(const std::vector<std::string_view>& args) {
  lab::AgentOptions options;
  if (const char* env = std::getenv("TARNWICK_AGENT_SOCKET")) options.socketPath = env;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (auto value = flagValue(args, i, "--socket")) {
      options.socketPath = *value;
    } else if (auto file = flagValue(args, i, "--fixture")) {
      options.fixturePath = *file;
    } else {
      throw UsageError{"unknown argument \"" + std::string(args[i]) + "\""};
    }
  }
  if (options.socketPath.empty()) throw UsageError{"agent needs --socket PATH"};
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  try {
    if (args.empty()) throw UsageError{"missing command"};
    if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (args[0] == "agent") return lab::runAgent(parseAgentArgs(args));
    throw UsageError{"unknown command \"" + std::string(args[0]) + "\""};
  } catch (const UsageError& err) {
    std::cerr << "tarnwick-lab: " << err.text << "\n" << kUsage;
    return 2;
  } catch (const std::exception& err) {
    std::cerr << "tarnwick-lab: " << err.what() << "\n";
    return 1;
  }
}
