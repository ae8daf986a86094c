// A non-blocking descriptor whose waits another thread can interrupt, closed only once no call is
// still using it. The TUN adapter and the UDP transport are built on it, so that closing them wakes the
// device's threads without racing a reused descriptor number.
#pragma once

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace wireguard {

// The errno value our adapters report after close().
inline constexpr int ErrClosed = EBADF;

// What a batched call did: how many buffers it handled and the errno of the failure that stopped it.
struct IoResult {
  size_t count = 0;
  int error = 0;
};

class PollableFd {
 public:
  static constexpr int Lanes = 2;  // one per thread that uses the descriptor; lane counters do not share lines

  // Takes ownership of `fd` and makes it non-blocking. Throws std::system_error.
  explicit PollableFd(int fd);
  ~PollableFd();
  PollableFd(const PollableFd&) = delete;
  PollableFd& operator=(const PollableFd&) = delete;

  // Calls op(fd) until it succeeds or fails with something other than EAGAIN, waiting for `events`
  // in between. Returns op's result; after close(), -1 with errno = ErrClosed.
  template <class Op>
  auto run(int lane, short events, Op op) -> decltype(op(0)) {
    Lane& counter = lanes_[lane];
    counter.users.fetch_add(1, std::memory_order_seq_cst);
    decltype(op(0)) result = -1;
    while (true) {
      if (closed_.load(std::memory_order_seq_cst)) {
        errno = ErrClosed;
        result = -1;
        break;
      }
      result = op(fd_);
      if (result >= 0 || (errno != EAGAIN && errno != EINTR)) break;
      if (errno == EAGAIN) wait(events);
    }
    const int saved = errno;
    counter.users.fetch_sub(1, std::memory_order_seq_cst);
    errno = saved;
    return result;
  }

  // Wakes every waiter, waits for running calls to return and closes the descriptor. Idempotent.
  void close();
  bool closed() const { return closed_.load(std::memory_order_relaxed); }
  int fd() const { return fd_; }

 private:
  void wait(short events);

  struct alignas(64) Lane {
    std::atomic<int> users{0};
  };
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> released_{false};
  Lane lanes_[Lanes];
};

}  // namespace wireguard
