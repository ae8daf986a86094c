// The sliding-window counts behind the lab's rate limits.
#include "kit/recent_events.hpp"

#include <algorithm>

namespace lab {

RecentEvents::RecentEvents(Clock::duration window, std::size_t limit)
    : window_(window), limit_(std::max<std::size_t>(limit, 1)) {}

void RecentEvents::dropOld(std::deque<Clock::time_point>& events, Clock::time_point now) const {
  while (!events.empty() && now - events.front() >= window_) events.pop_front();
}

RecentEvents::Clock::duration RecentEvents::waitFor(const std::string& key, Clock::time_point now) {
  sweep(now);
  const auto found = events_.find(key);
  if (found == events_.end()) return Clock::duration::zero();
  auto& events = found->second;
  dropOld(events, now);
  if (events.size() < limit_) return Clock::duration::zero();
  return events[events.size() - limit_] + window_ - now;
}

void RecentEvents::add(const std::string& key, Clock::time_point now) {
  sweep(now);
  auto& events = events_[key];
  dropOld(events, now);
  events.push_back(now);
  while (events.size() > limit_) events.pop_front();
}

void RecentEvents::sweep(Clock::time_point now) {
  if (now - lastSweep_ < window_) return;
  lastSweep_ = now;
  std::erase_if(events_,
                [&](const auto& entry) { return entry.second.empty() || now - entry.second.back() >= window_; });
}

}  // namespace lab
