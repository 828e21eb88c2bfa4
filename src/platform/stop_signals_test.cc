// What SIGHUP does under each Hangup: a stop as the other two, or a reload request that
// neither stops nor ends a pause.
#include "platform/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/clock.h"

namespace platform {
namespace {

TEST(StopSignals, UnderReloadsAHangupIsTakenOnceAndStopsNothing) {
  StopSignals signals(Hangup::kReloads);
  EXPECT_FALSE(take_reload_request());
  // Blocked during work: pending, and taken by the first call only; two count as one.
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  EXPECT_FALSE(stop_requested());
  EXPECT_TRUE(take_reload_request());
  EXPECT_FALSE(take_reload_request());
  // Delivered during a pause, it lets the pause run to its end.
  pid_t self = getpid();
  std::thread sender([self] {
    usleep(20000);
    kill(self, SIGHUP);
  });
  EXPECT_FALSE(pause_ms(300));
  sender.join();
  EXPECT_FALSE(stop_requested());
  EXPECT_TRUE(take_reload_request());
  // The stop signals still stop.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_TRUE(stop_requested());
  EXPECT_FALSE(take_reload_request());
}

TEST(StopSignals, UnderStopsAHangupIsAStopAndNoReload) {
  StopSignals signals;
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  EXPECT_TRUE(stop_requested());
  EXPECT_FALSE(take_reload_request());
}

}  // namespace
}  // namespace platform
