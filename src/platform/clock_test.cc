/*
 * Runs the pauses against the real clock and sends real signals to the test process itself, each
 * while a StopSignals guard lives, to see that a stop ends a pause early and stays recorded.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/stop_signals.h"

namespace platform {
namespace {

TEST(TickCount, MovesForwardInMilliseconds) {
  std::uint32_t start = tick_count();
  EXPECT_FALSE(pause_ms(30));
  // Unsigned subtraction keeps the difference right even if the count wraps in between.
  std::uint32_t elapsed = tick_count() - start;
  EXPECT_GE(elapsed, 30u);
  EXPECT_LT(elapsed, 30000u);
}

TEST(StopSignals, SignalDuringWorkIsHeldUntilAskedAndEndsTheNextPause) {
  StopSignals stops;
  EXPECT_FALSE(stop_requested());
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  // Blocked, so nothing was cut short, but it is seen.
  EXPECT_TRUE(stop_requested());
  std::uint32_t start = tick_count();
  EXPECT_TRUE(pause_ms(60000));
  // A pause that missed the stop would last the full 60000 ms and fail this bound.
  EXPECT_LT(tick_count() - start, 30000u);
  EXPECT_TRUE(stop_requested());
}

TEST(StopSignals, SignalArrivingDuringAPauseEndsItAtOnce) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    StopSignals stops;
    pid_t self = getpid();
    // Started after the guard, so the thread inherits its signal mask; the 50 ms delay lets the
    // pause begin first.
    std::thread sender([self, signal_number] {
      usleep(50000);
      kill(self, signal_number);
    });
    std::uint32_t start = tick_count();
    EXPECT_TRUE(pause_ms(60000)) << signal_number;
    EXPECT_LT(tick_count() - start, 30000u);
    sender.join();
  }
}

TEST(StopSignals, NewGuardStartsWithoutAStop) {
  {
    StopSignals stops;
    kill(getpid(), SIGHUP);
    EXPECT_TRUE(stop_requested());
  }
  // The SIGHUP seen by the first guard must not carry over.
  StopSignals again;
  EXPECT_FALSE(stop_requested());
}

}  // namespace
}  // namespace platform
