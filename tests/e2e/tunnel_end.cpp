// Starting, configuring and inspecting tunnel ends.
#include "tunnel_end.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace e2e {

using namespace std::chrono_literals;

namespace {

// Keys are spliced into configuration lines and matched against `wg show` output, so the newline
// that `wg` prints after them has to go. Only the end is stripped.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

Keys Keys::generate() {
  Keys keys;
  keys.privateKey = trimmed(must("wg", {"genkey"}).out);
  testsupport::ProcessOptions options;
  // The private key goes in on standard input, which is where `wg pubkey` reads it, so it never
  // appears among the arguments.
  options.input = keys.privateKey + "\n";
  keys.publicKey = trimmed(testsupport::runProcess("wg", {"pubkey"}, options).out);
  return keys;
}

std::string generatePresharedKey() { return trimmed(must("wg", {"genpsk"}).out); }

// The keys are made once here and not in start(), so an end that is stopped and started again
// keeps its identity and its peer's configuration still matches. start() comes last because it
// uses the members set above.
TunnelEnd::TunnelEnd(Impl impl, const NetnsPair& pair, char side, std::vector<std::string> extraArgs)
    : impl_(impl),
      pair_(pair),
      side_(side),
      ns_(side == 'a' ? pair.a() : pair.b()),
      name_(pair.interfaceName(side)),
      extraArgs_(std::move(extraArgs)),
      keys_(Keys::generate()) {
  start();
}

TunnelEnd::~TunnelEnd() { stop(); }

void TunnelEnd::start() {
  std::vector<std::string> args{"netns", "exec", ns_};
  if (impl_ == Impl::Ours) {
    args.push_back(TW_WGDEV_BINARY);
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
  } else {
    // Without -f wireguard-go would put itself in the background, and process_ would hold a
    // launcher that has already exited. extraArgs_ go to our device only.
    args.insert(args.end(), {"wireguard-go", "-f"});
  }
  args.push_back(name_);
  testsupport::BackgroundOptions options;
  options.stderrPath = dir_.path() + "/stderr.log";
  process_ = std::make_unique<testsupport::Background>(programPath("ip"), args, options);
  const std::string socket = "/var/run/wireguard/" + name_ + ".sock";
  // The socket's existence is the sign of readiness, polled for up to 200 × 25 ms = 5 s.
  for (int i = 0; i < 200 && ::access(socket.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(::access(socket.c_str(), F_OK), 0) << name_ << " did not open its UAPI socket";
}

void TunnelEnd::stop() {
  // Makes a repeated stop harmless, such as the destructor's after an explicit one.
  if (!process_) return;
  process_->stop();
  process_.reset();
  // wireguard-go killed hard would leave its socket behind; nothing else may reuse the name anyway.
  ::unlink(("/var/run/wireguard/" + name_ + ".sock").c_str());
}

void TunnelEnd::setconf(const std::string& conf) {
  const std::string path = dir_.write("wg.conf", conf);
  must("wg", {"setconf", name_, path});
}

void TunnelEnd::addressUp(const std::vector<std::string>& extra) {
  // The /24 and /64 prefixes cover the peer's address too, so the connected routes send its
  // traffic into the tunnel without further routes.
  pair_.mustExec(ns_, {"ip", "addr", "add", address4() + "/24", "dev", name_});
  // nodad skips duplicate address detection, which would leave the address tentative and not
  // usable at once.
  pair_.mustExec(ns_, {"ip", "addr", "add", address6() + "/64", "dev", name_, "nodad"});
  for (const auto& address : extra) pair_.mustExec(ns_, {"ip", "addr", "add", address, "dev", name_});
  pair_.mustExec(ns_, {"ip", "link", "set", name_, "mtu", "1420", "up"});
}

testsupport::ProcessResult TunnelEnd::wg(const std::vector<std::string>& args) const {
  return testsupport::runProcess("wg", args);
}

uint64_t TunnelEnd::tunRxPackets() const {
  const auto result = pair_.exec(ns_, {"cat", "/sys/class/net/" + name_ + "/statistics/rx_packets"});
  // When `cat` prints nothing the count is 0, as std::stoull would throw on an empty string.
  return std::stoull(result.out.empty() ? "0" : result.out);
}

void configure(TunnelEnd& self, const TunnelEnd& peer, const LinkOptions& options, bool selfIsA) {
  // [Peer] is the last section opened, so each optional line appended below belongs to the peer.
  std::string conf = "[Interface]\nPrivateKey = " + self.keys().privateKey + "\nListenPort = 51820\n\n[Peer]\nPublicKey = " +
                     peer.keys().publicKey + "\n";
  if (!options.presharedKey.empty()) conf += "PresharedKey = " + options.presharedKey + "\n";
  if (options.persistentKeepalive) conf += "PersistentKeepalive = " + std::to_string(options.persistentKeepalive) + "\n";
  // An end given no endpoint can't start a handshake; it learns the address from the other end's
  // packets.
  if (selfIsA ? options.aKnowsEndpoint : options.bKnowsEndpoint) conf += "Endpoint = " + peer.outerAddress() + ":51820\n";
  const std::string allowed = !selfIsA && !options.bAllowsFromA.empty()
                                  ? options.bAllowsFromA
                                  : peer.address4() + "/32, " + peer.address6() + "/128";
  self.setconf(conf + "AllowedIPs = " + allowed + "\n");
}

void link(TunnelEnd& a, TunnelEnd& b, const LinkOptions& options) {
  configure(a, b, options, true);
  configure(b, a, options, false);
  a.addressUp();
  b.addressUp();
}

bool ping(const TunnelEnd& from, const std::string& to, const PingOptions& options) {
  std::vector<std::string> args{"netns", "exec", from.ns(), "ping", "-q", "-n", "-c", std::to_string(options.count),
                                "-i", "0.2", "-w", std::to_string(options.deadlineSeconds)};
  if (!options.source.empty()) args.insert(args.end(), {"-I", options.source});
  // The size counts ICMP payload only: over IPv4, 1392 + 8 + 20 header bytes just fill the 1420
  // MTU, and "-M do" makes anything larger fail instead of being fragmented.
  if (options.size) args.insert(args.end(), {"-s", std::to_string(options.size), "-M", "do"});
  args.push_back(to);
  testsupport::ProcessOptions processOptions;
  // Ten seconds beyond ping's own deadline, so that ping normally ends by itself and its exit
  // status decides.
  processOptions.timeout = std::chrono::seconds(options.deadlineSeconds + 10);
  return testsupport::runProcess("ip", args, processOptions).status == 0;
}

std::string wgShowField(const TunnelEnd& end, const std::string& field, const std::string& peer) {
  const std::string out = end.wg({"show", end.name(), field}).out;
  // Each line is the peer's key, a tab and the value. A peer that isn't listed gives an empty
  // string.
  const size_t at = out.find(peer + "\t");
  if (at == std::string::npos) return "";
  const size_t start = at + peer.size() + 1;
  return out.substr(start, out.find('\n', start) - start);
}

}  // namespace e2e
