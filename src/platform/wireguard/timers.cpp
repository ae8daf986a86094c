// The rules, as the reference implementations realise them: "arm if idle" timers are set only when
// not already pending, so steady traffic does not keep pushing them back.
#include "platform/wireguard/timers.hpp"

#include <algorithm>

namespace wireguard {

bool PeerTimers::fire(Deadline& d, Nanos now) {
  int64_t at = d.load(std::memory_order_relaxed);
  while (at != 0 && at <= now.count()) {
    if (d.compare_exchange_weak(at, 0, std::memory_order_relaxed)) return true;
  }
  return false;
}

Nanos PeerTimers::rearm(Deadline& d, Nanos at) {
  const bool idle = d.load(std::memory_order_relaxed) == 0;
  arm(d, at);
  return idle ? at : Nanos{0};
}

Nanos PeerTimers::dataSent(Nanos now, Nanos jitter) {
  if (newHandshake_.load(std::memory_order_relaxed) != 0) return Nanos{0};
  const Nanos at = now + KeepaliveTimeout + RekeyTimeout + jitter;
  arm(newHandshake_, at);
  return at;
}

Nanos PeerTimers::anyAuthenticatedSent(Nanos now) {
  if (keepalive_.load(std::memory_order_relaxed) != 0) keepalive_.store(0, std::memory_order_relaxed);
  const uint16_t interval = persistentInterval_.load(std::memory_order_relaxed);
  return interval ? rearm(persistent_, now + std::chrono::seconds(interval)) : Nanos{0};
}

Nanos PeerTimers::dataReceived(Nanos now) {
  if (keepalive_.load(std::memory_order_relaxed) == 0) {
    arm(keepalive_, now + KeepaliveTimeout);
    return now + KeepaliveTimeout;
  }
  if (!needAnotherKeepalive_.load(std::memory_order_relaxed)) needAnotherKeepalive_.store(true, std::memory_order_relaxed);
  return Nanos{0};
}

Nanos PeerTimers::anyAuthenticatedReceived(Nanos now) {
  if (newHandshake_.load(std::memory_order_relaxed) != 0) newHandshake_.store(0, std::memory_order_relaxed);
  const uint16_t interval = persistentInterval_.load(std::memory_order_relaxed);
  return interval ? rearm(persistent_, now + std::chrono::seconds(interval)) : Nanos{0};
}

void PeerTimers::handshakeInitiated(Nanos now, Nanos jitter, bool retry) {
  if (!retry) attempts_ = 0;
  arm(retransmit_, now + RekeyTimeout + jitter);
}

void PeerTimers::handshakeComplete() {
  retransmit_.store(0, std::memory_order_relaxed);
  attempts_ = 0;
}

void PeerTimers::sessionDerived(Nanos now) { arm(zeroKeys_, now + 3 * RejectAfterTime); }

void PeerTimers::setPersistentKeepalive(uint16_t seconds, Nanos now) {
  persistentInterval_.store(seconds, std::memory_order_relaxed);
  if (seconds == 0) {
    persistent_.store(0, std::memory_order_relaxed);
  } else {
    arm(persistent_, now + std::chrono::seconds(seconds));
  }
}

void PeerTimers::stop() {
  for (Deadline* d : {&retransmit_, &newHandshake_, &zeroKeys_, &keepalive_, &persistent_}) {
    d->store(0, std::memory_order_relaxed);
  }
  needAnotherKeepalive_.store(false, std::memory_order_relaxed);
  attempts_ = 0;
}

TimerActions PeerTimers::expire(Nanos now) {
  TimerActions actions;
  if (fire(retransmit_, now)) {
    if (attempts_ > MaxHandshakeAttempts) {
      actions.giveUpHandshake = true;
      keepalive_.store(0, std::memory_order_relaxed);
      if (zeroKeys_.load(std::memory_order_relaxed) == 0) arm(zeroKeys_, now + 3 * RejectAfterTime);
    } else {
      ++attempts_;
      actions.retransmitHandshake = true;
    }
  }
  if (fire(keepalive_, now)) {
    actions.sendKeepalive = true;
    if (needAnotherKeepalive_.exchange(false, std::memory_order_relaxed)) arm(keepalive_, now + KeepaliveTimeout);
  }
  if (fire(persistent_, now) && persistentInterval_.load(std::memory_order_relaxed) != 0) {
    actions.sendKeepalive = true;
  }
  if (fire(newHandshake_, now)) actions.newHandshake = true;
  if (fire(zeroKeys_, now)) actions.zeroKeys = true;
  return actions;
}

Nanos PeerTimers::nextDeadline() const {
  int64_t next = INT64_MAX;
  for (const Deadline* d : {&retransmit_, &newHandshake_, &zeroKeys_, &keepalive_, &persistent_}) {
    const int64_t at = d->load(std::memory_order_relaxed);
    if (at != 0) next = std::min(next, at);
  }
  return Nanos(next);
}

}  // namespace wireguard
