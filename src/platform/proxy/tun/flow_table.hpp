// The capture's table of TCP flows. A flow from the TUN (a program on this machine connecting to a
// destination) reaches the engine's local listener as a connection from the TUN's pseudo client at a
// port of the flow's own; that port then tells which flow an accepted connection is, and which flow a
// packet the listener sends back belongs to.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/proxy/tun/ip_packet.hpp"

namespace proxy {

struct TcpFlow {
  PacketEndpoint client;
  PacketEndpoint destination;

  bool operator==(const TcpFlow&) const = default;
};

class FlowTable {
 public:
  using Clock = std::chrono::steady_clock;

  // Ports `firstPort` to `lastPort` stand for flows, so at most that many are open at once. A flow
  // whose connection the engine has not claimed within `unclaimedLife` (a SYN nobody completed) gives
  // its port back, and the oldest of them gives it up early when a new flow finds every port taken, so
  // that a flood of SYNs cannot keep out the connections that follow it.
  FlowTable(uint16_t firstPort, uint16_t lastPort, std::chrono::milliseconds unclaimedLife);

  // The port of `flow`; with `open` (its first packet, a SYN) a new flow gets a port when one is free.
  // Nothing for an unknown flow without `open`, or when every port is held by a claimed flow.
  std::optional<uint16_t> portOf(const TcpFlow& flow, bool open, Clock::time_point now);
  // The flow that `port` stands for; nothing when the port is free.
  const TcpFlow* flowAt(uint16_t port) const;
  // The engine accepted the flow's connection: the port stays taken until released.
  void claim(uint16_t port);
  // The connection ended. Freed ports are used again last, so that a new flow does not meet what the
  // listener's side keeps of an old one.
  void release(uint16_t port);

  size_t openFlows() const { return byFlow_.size(); }

 private:
  struct Slot {
    TcpFlow flow;
    bool used = false;
    bool claimed = false;
    Clock::time_point opened;
  };
  struct FlowHash {
    size_t operator()(const TcpFlow& flow) const;
  };

  Slot* slotAt(uint16_t port);
  const Slot* slotAt(uint16_t port) const;
  void free(uint16_t port, Slot& slot);
  void expireUnclaimed(Clock::time_point now);
  void evictOldestUnclaimed();

  uint16_t firstPort_;
  std::chrono::milliseconds unclaimedLife_;
  std::vector<Slot> slots_;
  std::unordered_map<TcpFlow, uint16_t, FlowHash> byFlow_;
  std::deque<uint16_t> free_;
  // Ports in the order their flows opened; an entry whose slot was claimed or reused since is skipped.
  std::deque<std::pair<uint16_t, Clock::time_point>> unclaimed_;
};

}  // namespace proxy
