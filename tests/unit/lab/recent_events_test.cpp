// The sliding window behind the lab's rate limits, on a clock the test moves by hand.
#include "kit/recent_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace labtest {
namespace {

using lab::RecentEvents;
using std::chrono::seconds;

TEST(RecentEvents, AKeyWaitsUntilItsOldestEventLeavesTheWindow) {
  const RecentEvents::Clock::time_point start{seconds(100000)};
  RecentEvents events(seconds(60), 3);
  struct Step {
    int at;        // seconds after start
    std::string key;
    seconds wait;  // what waitFor answers then
    bool add;      // and whether an event is recorded after it
  };
  const std::vector<Step> steps{
      {0, "a", seconds(0), true},
      {10, "a", seconds(0), true},
      {20, "a", seconds(0), true},
      {30, "a", seconds(30), false},  // full: the event at 0 leaves at 60
      {30, "b", seconds(0), true},    // other keys have budgets of their own
      {59, "a", seconds(1), false},
      {60, "a", seconds(0), true},    // exactly a window old is out
      {61, "a", seconds(9), false},   // events at 10, 20 and 60: the one at 10 leaves at 70
      {200, "a", seconds(0), true},   // long after, everything has aged out
      {200, "b", seconds(0), true},
  };
  for (const Step& step : steps) {
    const auto now = start + seconds(step.at);
    EXPECT_EQ(events.waitFor(step.key, now), step.wait) << step.key << " at " << step.at;
    if (step.add) events.add(step.key, now);
  }
}

}  // namespace
}  // namespace labtest
