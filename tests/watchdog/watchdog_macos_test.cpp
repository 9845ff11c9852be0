/*
 * On the macOS build, ping and check must do nothing: with the marker present and the fake clock
 * far past any period, the watchdog stays unarmed, reads no time, requests no reboot and logs
 * nothing.
 */
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "fake_watchdog_env.h"
#include "watchdog/watchdog.h"

#if !defined(SP_MACOS)
#error "this test belongs to the macOS flavour"
#endif

namespace {

TEST(WatchdogMacos, PingAndCheckDoNothing) {
  FakeWatchdogEnv env;
  Watchdog wd;
  env.install(wd);
  LogCapture cap;
  env.create_marker();
  FakeWatchdogEnv::sec = 1000;
  wd.ping();
  wd.check();
  FakeWatchdogEnv::sec = 100000;
  wd.check();
  wd.check();
  EXPECT_FALSE(wd.armed.load());
  EXPECT_FALSE(wd.shutdown_seen);
  EXPECT_EQ(FakeWatchdogEnv::clock_reads.load(), 0);
  EXPECT_EQ(FakeWatchdogEnv::reboots.load(), 0);
  EXPECT_TRUE(cap.all().empty());
}

}  // namespace
