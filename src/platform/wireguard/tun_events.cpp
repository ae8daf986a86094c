// The TUN event queue.
#include "platform/wireguard/tun.hpp"

namespace wireguard {

bool TunEvents::push(TunEvent event) {
  std::lock_guard lock(mutex_);
  if (closed_ || slot_) return false;
  slot_ = event;
  return true;
}

std::optional<TunEvent> TunEvents::tryPop() {
  std::lock_guard lock(mutex_);
  std::optional<TunEvent> event = slot_;
  slot_.reset();
  return event;
}

void TunEvents::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  slot_.reset();
}

bool TunEvents::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace wireguard
