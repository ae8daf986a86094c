// An eventfd that close() makes readable wakes every poll() at once and stays readable, so late
// arrivals see it too.
#include "platform/wireguard/pollable_fd.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "platform/base/error.hpp"

namespace wireguard {

// Pairs a non-blocking descriptor with an eventfd, so that a call sleeping in wait() ends on I/O
// or on close(). Closing goes in a fixed order: set closed_, wake the sleepers, wait for the lanes
// to empty, then release both descriptors.
PollableFd::PollableFd(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_ < 0) {
    const int err = errno;
    ::close(fd_);
    throw base::systemError(err, "eventfd");
  }
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int err = errno;
    ::close(fd_);
    ::close(wake_);
    throw base::systemError(err, "set non-blocking");
  }
}

PollableFd::~PollableFd() { close(); }

void PollableFd::wait(short events) {
  pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
  ::poll(fds, 2, -1);
}

void PollableFd::close() {
  if (closed_.exchange(true, std::memory_order_seq_cst)) {
    while (!released_.load(std::memory_order_acquire)) std::this_thread::yield();
    return;
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
  // run() raises users before loading closed_, and closed_ was set before this load. With
  // sequential consistency, either that call sees closed_ or this loop sees the call.
  for (Lane& lane : lanes_) {
    while (lane.users.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
  ::close(fd_);
  ::close(wake_);
  released_.store(true, std::memory_order_release);
}

}  // namespace wireguard
