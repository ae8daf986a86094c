// One end of a WireGuard tunnel in a test namespace: our device (tw-wgdev) or wireguard-go, configured
// only through the wg tool over the UAPI socket, as an administrator would.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "netns.hpp"
#include "support/process.hpp"

namespace e2e {

enum class Impl { Ours, WireguardGo };

struct Keys {
  std::string privateKey;
  std::string publicKey;
  static Keys generate();
};

// A fresh pre-shared key from `wg genpsk`.
std::string generatePresharedKey();

class TunnelEnd {
 public:
  TunnelEnd(Impl impl, const NetnsPair& pair, char side, std::vector<std::string> extraArgs = {});
  ~TunnelEnd();
  TunnelEnd(const TunnelEnd&) = delete;
  TunnelEnd& operator=(const TunnelEnd&) = delete;

  // Starts the process and waits for its UAPI socket; stop() ends it (its interface goes with it).
  void start();
  void stop();

  const std::string& name() const { return name_; }
  const std::string& ns() const { return ns_; }
  const Keys& keys() const { return keys_; }
  // The tunnel addresses: 10.201.0.1 / fd01::1 on side a, .2 / ::2 on side b.
  std::string address4() const { return std::string("10.201.0.") + (side_ == 'a' ? "1" : "2"); }
  std::string address6() const { return std::string("fd01::") + (side_ == 'a' ? "1" : "2"); }
  std::string outerAddress() const { return side_ == 'a' ? NetnsPair::OuterA : NetnsPair::OuterB; }

  // `wg setconf` with a configuration file holding `conf`.
  void setconf(const std::string& conf);
  // Gives the interface its tunnel addresses (and `extra` ones), MTU 1420, and brings it up.
  void addressUp(const std::vector<std::string>& extra = {});
  // `wg args...` run from the root namespace (the UAPI socket directory is shared).
  testsupport::ProcessResult wg(const std::vector<std::string>& args) const;
  // Packets the kernel received from the device, i.e. what the device delivered.
  uint64_t tunRxPackets() const;

 private:
  Impl impl_;
  const NetnsPair& pair_;
  char side_;
  std::string ns_;
  std::string name_;
  std::vector<std::string> extraArgs_;
  Keys keys_;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Background> process_;
};

struct LinkOptions {
  std::string presharedKey;  // base64; none when empty
  std::string bAllowsFromA;  // B's allowed IPs for A; default A's tunnel addresses
  bool aKnowsEndpoint = true;
  bool bKnowsEndpoint = true;
  int persistentKeepalive = 0;
};

// Configures a and b as each other's peer on port 51820 and brings both interfaces up.
void link(TunnelEnd& a, TunnelEnd& b, const LinkOptions& options = {});

// Configures only `self`, with `peer` as its peer (after a restart, the other side keeps its state).
void configure(TunnelEnd& self, const TunnelEnd& peer, const LinkOptions& options, bool selfIsA);

struct PingOptions {
  int count = 3;
  int deadlineSeconds = 10;
  std::string source;  // -I
  int size = 0;        // -s, with fragmentation forbidden
};

// `ping` from `from`'s namespace; true when `count` replies came within the deadline.
bool ping(const TunnelEnd& from, const std::string& to, const PingOptions& options = {});

// The value printed for `peer` by `wg show <name> <field>` (such as endpoints or latest-handshakes).
std::string wgShowField(const TunnelEnd& end, const std::string& field, const std::string& peer);

}  // namespace e2e
