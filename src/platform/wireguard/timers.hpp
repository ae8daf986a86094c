// The per-peer timers of the protocol as deadlines on a monotonic clock. The data threads arm and
// cancel them with single atomic operations; the device's control thread calls expire() and carries
// out what is due. Nothing here reads a clock: time is always passed in. The event methods return a
// deadline they armed from idle (zero otherwise), so the caller can wake the control thread when that
// deadline comes sooner than it planned to wake.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/wireguard/messages.hpp"

namespace wireguard {

struct TimerActions {
  bool retransmitHandshake = false;  // send the initiation again (a retry)
  bool giveUpHandshake = false;      // attempts exhausted: drop staged packets
  bool sendKeepalive = false;        // passive keepalive or persistent keepalive
  bool newHandshake = false;         // peer seems dead: a fresh initiation
  bool zeroKeys = false;             // erase all keypairs and the handshake
  bool any() const { return retransmitHandshake || giveUpHandshake || sendKeepalive || newHandshake || zeroKeys; }
};

class PeerTimers {
 public:
  // Authenticated data (not a keepalive) was sent: "peer seems dead" starts if idle.
  Nanos dataSent(Nanos now, Nanos jitter);
  // Any authenticated packet was sent: the passive keepalive is not needed.
  Nanos anyAuthenticatedSent(Nanos now);
  // Authenticated data (not a keepalive) arrived: a keepalive is due unless we send something.
  Nanos dataReceived(Nanos now);
  // Any authenticated packet arrived: the peer is alive.
  Nanos anyAuthenticatedReceived(Nanos now);
  // An initiation went out: retransmit after REKEY_TIMEOUT + jitter. `retry` keeps the attempt count.
  void handshakeInitiated(Nanos now, Nanos jitter, bool retry);
  void handshakeComplete();
  void sessionDerived(Nanos now);
  // 0 switches the persistent keepalive off.
  void setPersistentKeepalive(uint16_t seconds, Nanos now);
  uint16_t persistentKeepalive() const { return persistentInterval_.load(std::memory_order_relaxed); }
  // Cancels everything (the device goes down or the peer is removed).
  void stop();

  // Fires and disarms every timer whose deadline has passed.
  TimerActions expire(Nanos now);
  // The earliest armed deadline, or Nanos::max() when none is.
  Nanos nextDeadline() const;
  int attempts() const { return attempts_; }

 private:
  using Deadline = std::atomic<int64_t>;  // nanoseconds; 0 = not armed
  static void arm(Deadline& d, Nanos at) { d.store(at.count() == 0 ? 1 : at.count(), std::memory_order_relaxed); }
  // Re-arms a pending timer or arms an idle one; returns the deadline in the second case.
  static Nanos rearm(Deadline& d, Nanos at);
  static bool fire(Deadline& d, Nanos now);

  Deadline retransmit_{0};
  Deadline newHandshake_{0};
  Deadline zeroKeys_{0};
  alignas(64) Deadline keepalive_{0};
  std::atomic<bool> needAnotherKeepalive_{false};
  alignas(64) Deadline persistent_{0};
  std::atomic<uint16_t> persistentInterval_{0};
  int attempts_ = 0;  // control thread only
};

}  // namespace wireguard
