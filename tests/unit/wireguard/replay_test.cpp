// The replay window: each counter once, reordering inside the window, nothing older than the window,
// nothing at or above the message limit, and a window that keeps working across big jumps.
#include <gtest/gtest.h>

#include "platform/wireguard/messages.hpp"
#include "platform/wireguard/replay.hpp"

namespace {

using wireguard::RejectAfterMessages;
using wireguard::ReplayFilter;

TEST(Replay, SequenceOfCounters) {
  constexpr uint64_t Window = ReplayFilter::WindowSize;
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  const Step steps[] = {
      {0, true},           {1, true},           {1, false},               {9, true},
      {8, true},           {7, true},           {7, false},               {Window + 1, true},
      {Window, true},      {Window, false},     {Window - 1, true},       {2, true},
      {1, false},          {Window + 16, true}, {3, false},               {Window + 16, false},
      {Window * 4, true},  {Window * 4 - (Window - 1), true},            {Window * 4 - Window, true},
      {Window * 4 - Window - 1, false},         {Window * 4 + 1, true},   {Window * 4 + 1, false},
      {0, false},
  };
  ReplayFilter filter;
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(filter.accept(steps[i].counter, RejectAfterMessages), steps[i].accepted)
        << "step " << i << " counter " << steps[i].counter;
  }
}

TEST(Replay, LimitAndReset) {
  ReplayFilter filter;
  EXPECT_FALSE(filter.accept(RejectAfterMessages, RejectAfterMessages));
  EXPECT_TRUE(filter.accept(RejectAfterMessages - 1, RejectAfterMessages));
  EXPECT_FALSE(filter.accept(RejectAfterMessages - 1, RejectAfterMessages));
  filter.reset();
  EXPECT_TRUE(filter.accept(0, RejectAfterMessages));
}

TEST(Replay, EveryCounterOnceInShuffledBlocks) {
  // Deliver 0..N-1 in reversed blocks of 64 (heavy reordering inside the window): all accepted once.
  ReplayFilter filter;
  constexpr uint64_t N = 20000;
  for (uint64_t block = 0; block < N; block += 64) {
    for (uint64_t i = std::min(block + 64, N); i-- > block;) {
      ASSERT_TRUE(filter.accept(i, RejectAfterMessages)) << i;
    }
  }
  for (uint64_t i = N - ReplayFilter::WindowSize; i < N; ++i) ASSERT_FALSE(filter.accept(i, RejectAfterMessages)) << i;
}

}  // namespace
