// The timer rules driven by an explicit clock: what fires when, and what cancels what.
#include <gtest/gtest.h>

#include "platform/wireguard/timers.hpp"

namespace {

using namespace wireguard;

// Starts far from zero: a deadline of 0 means "not armed".
constexpr Nanos T0 = 1000s;

TEST(Timers, RetransmitsUntilTwentyInitiationsThenGivesUp) {
  PeerTimers timers;
  Nanos now = T0;
  timers.handshakeInitiated(now, 0ms, false);
  int retries = 0;
  bool gaveUp = false;
  for (int step = 0; step < 40 && !gaveUp; ++step) {
    EXPECT_FALSE(timers.expire(now + RekeyTimeout - 1ms).any()) << "fired early at step " << step;
    now += RekeyTimeout;
    const TimerActions actions = timers.expire(now);
    if (actions.retransmitHandshake) {
      ++retries;
      timers.handshakeInitiated(now, 100ms, true);
      now += 100ms;
    }
    gaveUp = actions.giveUpHandshake;
  }
  EXPECT_EQ(retries + 1, MaxHandshakeAttempts + 2);  // the first initiation and 19 retries
  EXPECT_TRUE(gaveUp);
  // Giving up arms the key-zeroing timer: three reject intervals later everything is erased.
  EXPECT_FALSE(timers.expire(now + 3 * RejectAfterTime - 1s).zeroKeys);
  EXPECT_TRUE(timers.expire(now + 3 * RejectAfterTime).zeroKeys);
}

TEST(Timers, CompletionStopsRetransmitsAndANewAttemptResetsTheCount) {
  PeerTimers timers;
  timers.handshakeInitiated(T0, 0ms, false);
  EXPECT_TRUE(timers.expire(T0 + RekeyTimeout).retransmitHandshake);
  timers.handshakeInitiated(T0 + RekeyTimeout, 0ms, true);
  EXPECT_EQ(timers.attempts(), 1);
  timers.handshakeComplete();
  EXPECT_EQ(timers.attempts(), 0);
  EXPECT_FALSE(timers.expire(T0 + 60s).any());
  EXPECT_EQ(timers.nextDeadline(), Nanos::max());
}

TEST(Timers, PassiveKeepaliveAfterReceivingData) {
  PeerTimers timers;
  EXPECT_EQ(timers.dataReceived(T0), T0 + KeepaliveTimeout);  // armed from idle: the caller is told
  EXPECT_EQ(timers.dataReceived(T0 + 1s), Nanos{0});          // pending: "need another" instead
  TimerActions first = timers.expire(T0 + KeepaliveTimeout);
  EXPECT_TRUE(first.sendKeepalive);
  // The second one is due a full timeout after the first fired.
  EXPECT_FALSE(timers.expire(T0 + 2 * KeepaliveTimeout - 1ms).sendKeepalive);
  EXPECT_TRUE(timers.expire(T0 + 2 * KeepaliveTimeout).sendKeepalive);
  EXPECT_FALSE(timers.expire(T0 + 10 * KeepaliveTimeout).any());

  // Anything we send makes the keepalive unnecessary.
  timers.dataReceived(T0 + 100s);
  timers.anyAuthenticatedSent(T0 + 101s);
  EXPECT_FALSE(timers.expire(T0 + 200s).sendKeepalive);
}

TEST(Timers, PeerSeemsDeadWhenDataGoesUnanswered) {
  PeerTimers timers;
  const Nanos armed = timers.dataSent(T0, 200ms);
  EXPECT_EQ(armed, T0 + KeepaliveTimeout + RekeyTimeout + 200ms);
  // Steady sending does not push it back.
  EXPECT_EQ(timers.dataSent(T0 + 5s, 0ms), Nanos{0});
  EXPECT_FALSE(timers.expire(armed - 1ms).newHandshake);
  EXPECT_TRUE(timers.expire(armed).newHandshake);

  // Any authenticated packet from the peer cancels it.
  timers.dataSent(T0 + 100s, 0ms);
  timers.anyAuthenticatedReceived(T0 + 101s);
  EXPECT_FALSE(timers.expire(T0 + 200s).newHandshake);
}

TEST(Timers, PersistentKeepaliveFollowsEveryPacket) {
  PeerTimers timers;
  timers.setPersistentKeepalive(25, T0);
  EXPECT_EQ(timers.persistentKeepalive(), 25);
  timers.anyAuthenticatedSent(T0 + 20s);
  EXPECT_FALSE(timers.expire(T0 + 25s).sendKeepalive);
  timers.anyAuthenticatedReceived(T0 + 30s);
  EXPECT_FALSE(timers.expire(T0 + 45s).sendKeepalive);
  EXPECT_TRUE(timers.expire(T0 + 55s).sendKeepalive);
  timers.setPersistentKeepalive(0, T0 + 56s);
  timers.anyAuthenticatedSent(T0 + 57s);
  EXPECT_FALSE(timers.expire(T0 + 1000s).any());
}

TEST(Timers, SessionDerivationSchedulesZeroingAndStopCancelsAll) {
  PeerTimers timers;
  timers.sessionDerived(T0);
  timers.dataReceived(T0);
  timers.dataSent(T0, 0ms);
  timers.handshakeInitiated(T0, 0ms, false);
  timers.setPersistentKeepalive(1, T0);
  EXPECT_EQ(timers.nextDeadline(), T0 + 1s);
  timers.stop();
  EXPECT_EQ(timers.nextDeadline(), Nanos::max());
  EXPECT_FALSE(timers.expire(T0 + 10000s).any());
  timers.sessionDerived(T0);
  EXPECT_TRUE(timers.expire(T0 + 3 * RejectAfterTime).zeroKeys);
}

}  // namespace
