// Counts what each key (an e-mail address, a client address) did within a sliding window of time,
// up to a limit, and says how long a key over its limit has to wait. Keys whose events have all aged
// out are forgotten, so the memory held is bounded by the keys active within one window.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

namespace lab {

class RecentEvents {
 public:
  using Clock = std::chrono::steady_clock;

  // limit: events a key may have within any span of `window`; at least 1.
  RecentEvents(Clock::duration window, std::size_t limit);

  // Zero when key may have another event at now; otherwise how long until its oldest event ages
  // out of the window.
  Clock::duration waitFor(const std::string& key, Clock::time_point now);

  // Records an event of key at now. Callers record only what waitFor allowed, so that no key holds
  // more than `limit` events.
  void add(const std::string& key, Clock::time_point now);

 private:
  void dropOld(std::deque<Clock::time_point>& events, Clock::time_point now) const;
  // Forgets every key without an event inside the window; runs at most once per window.
  void sweep(Clock::time_point now);

  Clock::duration window_;
  std::size_t limit_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> events_;
  Clock::time_point lastSweep_{};
};

}  // namespace lab
