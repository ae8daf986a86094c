// Starting the lab's DNS-over-HTTPS server and reading its ready line.
#include "lab_dns.hpp"

#include <chrono>
#include <stdexcept>

#include "platform/base/files.hpp"

namespace testsupport {
namespace {

// Starts the lab's DNS server, directly or inside a network namespace, and waits for the line that
// announces its URL. Its data and log share one temporary directory, and a failed start throws
// with whatever the log holds.
constexpr std::string_view ReadyPrefix = "dns listening on ";

}  // namespace

LabDns::LabDns(const LabDnsOptions& options) {
  std::vector<std::string> args{"dns", "serve", "--data", dir_.path()};
  for (const std::string& answer : options.answers) args.insert(args.end(), {"--answer", answer});
  if (!options.ttl.empty()) args.insert(args.end(), {"--ttl", options.ttl});
  if (!options.listen.empty()) args.insert(args.end(), {"--listen", options.listen});
  const std::string log = dir_.path() + "/dns.log";
  const BackgroundOptions background{.unsetEnv = {}, .stderrPath = log};
  if (options.netns.empty()) {
    process_ = std::make_unique<Background>(TW_LAB_BINARY, args, background);
  } else {
    // The arguments so far become the tail of ip netns exec NAME BINARY dns serve, so this must
    // come after they are all added.
    args.insert(args.begin(), {"netns", "exec", options.netns, TW_LAB_BINARY});
    process_ = std::make_unique<Background>("/usr/sbin/ip", args, background);
  }
  const auto line = process_->nextLine(std::chrono::seconds(30));
  if (!line || !line->starts_with(ReadyPrefix)) {
    std::string printed;
    try {
      printed = base::readFile(log);
    } catch (const std::exception&) {
    }
    throw std::runtime_error("the lab's DNS server did not come up: " + line.value_or("") + printed);
  }
  url_ = line->substr(ReadyPrefix.size());
}

}  // namespace testsupport
