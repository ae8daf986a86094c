// What the device needs from a TUN adapter, batch-shaped: the plain adapter moves one packet per call,
// the offload adapter hands over the segments of one large packet per read and merges what it writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/wireguard/pollable_fd.hpp"

namespace wireguard {

enum class TunEvent { Up, Down, MtuUpdate };

// A queue of adapter events with room for one.
class TunEvents {
 public:
  // False when the queue is full or closed.
  bool push(TunEvent event);
  std::optional<TunEvent> tryPop();
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::optional<TunEvent> slot_;
  bool closed_ = false;
};

class Tun {
 public:
  virtual ~Tun() = default;
  // Reads packets into buffers[i] from `offset` on and stores their lengths in sizes[i].
  virtual IoResult read(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes, size_t offset) = 0;
  // Writes each buffer, from `offset` to its end, as one packet (an adapter may merge consecutive
  // packets of one flow into one write); stops at the first error.
  virtual IoResult write(std::span<const std::span<uint8_t>> buffers, size_t offset) = 0;
  virtual const std::string& name() const = 0;
  virtual int mtu() const = 0;
  virtual int file() const = 0;
  virtual TunEvents& events() = 0;
  virtual size_t batchSize() const = 0;
  virtual void close() = 0;
};

}  // namespace wireguard
