// Device lifecycle and the control thread, which sleeps until the earliest peer timer or until a data
// thread, the receive path or a configuration change wakes it.
#include "platform/wireguard/device.hpp"

#include <algorithm>

namespace wireguard {

Device::Device(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, Logger logger, DeviceOptions options)
    : tun_(std::move(tun)),
      bind_(std::move(bind)),
      log_(std::move(logger)),
      clock_(options.clock ? *options.clock : systemClock_),
      alwaysUnderLoad_(options.alwaysUnderLoad),
      tunName_(tun_->name()),
      mtu_(tun_->mtu()),
      cryptoPool_(options.cryptoWorkers < 0 ? CryptoPool::workersForMachine() : static_cast<size_t>(options.cryptoWorkers)),
      routes_(new Routes),
      jitterState_(uint64_t{crypto::randomU32()} << 32 | crypto::randomU32()) {
  // Allocated without touching the memory: pages are used only as messages arrive.
  queue_ = std::make_unique_for_overwrite<QueuedMessage[]>(QueueCapacity);
  controlThread_ = std::thread([this] { controlLoop(); });
  txThread_ = std::thread([this] { txLoop(); });
}

Device::~Device() {
  close();
  for (auto& [key, peer] : peers_) {
    dropKeypairs(*peer);
    indices_.remove(peer->handshakeEntry);
    reclaimer_.retire(std::unique_ptr<Retired>(peer));
  }
  peers_.clear();
  delete routes_.load();
}

void Device::up() {
  std::lock_guard lock(mutex_);
  upLocked();
}

void Device::upLocked() {
  if (up_.load() || closing_.load()) return;
  Bind::Opened opened;
  try {
    opened = bind_->open(listenPort_);
  } catch (...) {
    throw base::wrapError("open UDP transport", std::current_exception());
  }
  boundPort_ = opened.port;
  up_.store(true, std::memory_order_release);
  startReceiving(std::move(opened.receivers));
  const Nanos now = clock_.monotonic();
  for (auto& [key, peer] : peers_) {
    if (const uint16_t interval = peer->timers.persistentKeepalive()) {
      peer->timers.setPersistentKeepalive(interval, now);
      sendKeepalive(*peer, now);
    }
  }
  wakeControl();
}

void Device::down() {
  std::lock_guard lock(mutex_);
  downLocked();
}

void Device::downLocked() {
  if (!up_.exchange(false)) return;
  stopReceiving();
  for (auto& [key, peer] : peers_) {
    peer->timers.stop();
    zeroAndFlush(*peer);
  }
}

void Device::startReceiving(std::vector<ReceiveFunc> receivers) {
  // One receive function per bind here; the device runs one thread for it.
  if (receivers.empty()) return;
  rxThread_ = std::thread([this, receive = std::move(receivers.front())] { rxLoop(receive); });
}

void Device::stopReceiving() {
  bind_->close();
  if (rxThread_.joinable()) rxThread_.join();
  boundPort_ = 0;
}

void Device::close() {
  std::lock_guard closing(closeMutex_);
  if (closed_.load()) return;
  closing_.store(true);
  {
    std::lock_guard lock(mutex_);
    downLocked();
  }
  tun_->close();
  txThread_.join();
  // Both data threads are gone (the receiving one left with the transport), so no batch is in progress.
  cryptoPool_.stop();
  wakeControl();
  controlThread_.join();
  bind_->close();
  {
    std::lock_guard lock(waitMutex_);
    closed_.store(true);
  }
  waitCv_.notify_all();
}

void Device::wait() {
  std::unique_lock lock(waitMutex_);
  waitCv_.wait(lock, [&] { return closed_.load() || tunFailed_; });
}

void Device::wakeControl() {
  {
    std::lock_guard lock(wakeMutex_);
    wakeFlag_ = true;
  }
  wakeCv_.notify_one();
}

void Device::noteDeadline(Nanos deadline) {
  if (deadline.count() == 0) return;
  // Pairs with the fence in controlLoop: either we see its plan or it sees our deadline.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (deadline.count() < plannedWake_.load(std::memory_order_relaxed)) wakeControl();
}

Nanos Device::jitter() {
  // Not secret, only different between devices and calls (so two peers whose timers fire together
  // retry at different moments): splitmix64 over a randomly seeded counter.
  uint64_t z = jitterState_.fetch_add(0x9E3779B97F4A7C15ULL, std::memory_order_relaxed);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return Nanos(static_cast<int64_t>(z % static_cast<uint64_t>(MaxJitter.count())));
}

void Device::controlLoop() {
  while (!closing_.load()) {
    if (const auto event = tun_->events().tryPop()) {
      try {
        if (*event == TunEvent::Up) up();
        if (*event == TunEvent::Down) down();
      } catch (const std::exception& e) {
        log_.errorf(std::string("failed to bring the device up: ") + e.what());
      }
    }
    try {
      processHandshakes();
      const Nanos now = clock_.monotonic();
      std::lock_guard lock(mutex_);
      runTimers(now);
    } catch (const std::exception& e) {
      // One failed step (out of memory, say) must not take the device down with it.
      log_.errorf(std::string("control: ") + e.what());
    }
    bool pending = reclaimer_.reclaim();

    Nanos next = Nanos::max();
    auto scan = [&] {
      std::lock_guard lock(mutex_);
      for (auto& [key, peer] : peers_) next = std::min(next, peer->timers.nextDeadline());
    };
    scan();
    plannedWake_.store(next.count(), std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    scan();
    // Retired objects wait for the data threads to move on; look again soon.
    if (pending) next = std::min(next, clock_.monotonic() + 50ms);

    std::unique_lock lock(wakeMutex_);
    if (!wakeFlag_ && !closing_.load()) {
      if (next == Nanos::max()) {
        wakeCv_.wait(lock, [&] { return wakeFlag_; });
      } else {
        const Nanos delay = next - clock_.monotonic();
        if (delay > Nanos{0}) wakeCv_.wait_for(lock, delay, [&] { return wakeFlag_; });
      }
    }
    wakeFlag_ = false;
    plannedWake_.store(0, std::memory_order_relaxed);
  }
}

void Device::runTimers(Nanos now) {
  for (auto& [key, entry] : peers_) {
    Peer& peer = *entry;
    if (peer.completedAsResponder.exchange(false)) {
      handshakeCompleted(peer, now);
      sendStaged(peer, now);
    }
    if (peer.wantsInitiation.exchange(false)) sendInitiation(peer, false, now);
    const TimerActions actions = peer.timers.expire(now);
    if (!actions.any() || !up_.load()) continue;
    if (actions.retransmitHandshake) {
      log_.verbosef("peer " + uapi::hexKey(peer.publicKey.data()).substr(0, 8) + ": handshake did not complete, retrying");
      sendInitiation(peer, true, now);
    }
    if (actions.giveUpHandshake) {
      std::lock_guard staged(peer.stagedMutex);
      peer.staged.clear();
    }
    if (actions.newHandshake) sendInitiation(peer, false, now);
    if (actions.sendKeepalive) sendKeepalive(peer, now);
    if (actions.zeroKeys) zeroAndFlush(peer);
  }
}

}  // namespace wireguard
