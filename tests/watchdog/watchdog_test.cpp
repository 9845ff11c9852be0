#include "watchdog/watchdog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/reboot.h>

#include <thread>
#include <vector>

#include "common/clock.h"
#include "support/log_capture.h"
#include "fake_watchdog_env.h"

namespace {

using Lines = std::vector<std::string>;

class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() { env.install(wd); }
  void at(time_t s, long ns = 0) {
    FakeWatchdogEnv::sec = s;
    FakeWatchdogEnv::nsec = ns;
  }
  int reboots() const { return FakeWatchdogEnv::reboots.load(); }

  FakeWatchdogEnv env;
  Watchdog wd;
  LogCapture cap;
};

TEST(WatchdogDefaults, RealClockMarkerAndGuardedReboot) {
  Watchdog wd;
  EXPECT_FALSE(wd.armed.load());
  EXPECT_FALSE(wd.shutdown_seen);
  EXPECT_EQ(wd.marker_path, "/var/shutdown_in_progress");
  EXPECT_EQ(wd.clock, &spclock::monotonic);
  EXPECT_EQ(wd.reboot_fn, &watchdog_default_reboot);
  EXPECT_EQ(RB_AUTOBOOT, 0x01234567);
}

TEST(WatchdogGuard, EnvironmentVariableStopsTheRebootCall) {
  LogCapture cap;
  FakeWatchdogEnv env;
  ASSERT_NE(getenv("STREAMPROXY_NO_REBOOT"), nullptr);  // set by the test main
  EXPECT_TRUE(watchdog_reboot_disabled());
  EXPECT_EQ(watchdog_guarded_reboot(RB_AUTOBOOT, &FakeWatchdogEnv::reboot), -1);
  EXPECT_EQ(FakeWatchdogEnv::reboots.load(), 0);
  EXPECT_EQ(cap.err(), (Lines{"WD: reboot skipped (STREAMPROXY_NO_REBOOT is set)"}));

  // Without the variable the (fake) reboot is called. Only a fake is ever passed here.
  std::string saved = getenv("STREAMPROXY_NO_REBOOT");
  unsetenv("STREAMPROXY_NO_REBOOT");
  bool disabled = watchdog_reboot_disabled();
  int rc = watchdog_guarded_reboot(RB_AUTOBOOT, &FakeWatchdogEnv::reboot);
  setenv("STREAMPROXY_NO_REBOOT", saved.c_str(), 1);
  EXPECT_FALSE(disabled);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(FakeWatchdogEnv::reboots.load(), 1);
  EXPECT_EQ(FakeWatchdogEnv::last_cmd.load(), RB_AUTOBOOT);
}

TEST_F(WatchdogTest, UnarmedNeverReboots) {
  for (time_t t = 1000; t < 1000 + 100000; t += 997) {
    at(t);
    wd.check();
  }
  EXPECT_EQ(reboots(), 0);
  EXPECT_TRUE(cap.all().empty());
}

TEST_F(WatchdogTest, TimeoutAtThreeHundredWholeSeconds) {
  at(1000);
  wd.ping();
  EXPECT_EQ(cap.out(), (Lines{"WD: ping"}));
  EXPECT_TRUE(wd.armed.load());

  at(1299, 999999999);
  wd.check();
  EXPECT_EQ(reboots(), 0);

  at(1300);
  wd.check();
  EXPECT_EQ(reboots(), 1);
  EXPECT_EQ(FakeWatchdogEnv::last_cmd.load(), RB_AUTOBOOT);
  EXPECT_EQ(cap.err(), (Lines{"WD: REBOOTING (timeout)"}));
  EXPECT_FALSE(wd.armed.load());

  // Disarmed: a returned request is not repeated until the next ping and another period.
  at(5000);
  wd.check();
  EXPECT_EQ(reboots(), 1);
  wd.ping();
  at(5299);
  wd.check();
  EXPECT_EQ(reboots(), 1);
  at(5300);
  wd.check();
  EXPECT_EQ(reboots(), 2);
}

TEST_F(WatchdogTest, OnlyWholeSecondsCount) {
  at(1000, 999999999);
  wd.ping();
  at(1300, 0);  // 299.000000001 s later, but 300 in whole seconds
  wd.check();
  EXPECT_EQ(reboots(), 1);
}

TEST_F(WatchdogTest, EachPingRestartsThePeriod) {
  at(1000);
  wd.ping();
  at(1200);
  wd.ping();
  at(1499);
  wd.check();
  EXPECT_EQ(reboots(), 0);
  at(1500);
  wd.check();
  EXPECT_EQ(reboots(), 1);
}

TEST_F(WatchdogTest, MarkerRebootsAfterTenSecondsFromFirstSighting) {
  at(1000);
  wd.check();  // no marker: nothing recorded
  EXPECT_FALSE(wd.shutdown_seen);

  env.create_marker();
  at(2000);
  wd.check();
  EXPECT_TRUE(wd.shutdown_seen);
  EXPECT_EQ(wd.shutdown_seen_at.tv_sec, 2000);
  at(2009, 999999999);
  wd.check();
  EXPECT_EQ(reboots(), 0);
  EXPECT_TRUE(cap.all().empty());

  at(2010);
  wd.check();
  EXPECT_EQ(reboots(), 1);
  EXPECT_EQ(FakeWatchdogEnv::last_cmd.load(), RB_AUTOBOOT);
  EXPECT_EQ(cap.err(), (Lines{"WD: REBOOTING (file)"}));

  // Repeated on every check while the file stays.
  at(2011);
  wd.check();
  EXPECT_EQ(reboots(), 2);

  // Removed: nothing; back again: the first sighting still counts.
  env.remove_marker();
  at(3000);
  wd.check();
  EXPECT_EQ(reboots(), 2);
  env.create_marker();
  wd.check();
  EXPECT_EQ(reboots(), 3);
  EXPECT_EQ(wd.shutdown_seen_at.tv_sec, 2000);
}

TEST_F(WatchdogTest, FileRebootComesBeforeTimeoutInOneCheck) {
  at(1000);
  wd.ping();
  env.create_marker();
  wd.check();
  at(1300);
  cap.clear();
  wd.check();
  EXPECT_EQ(reboots(), 2);
  EXPECT_EQ(cap.all(), (Lines{"E:WD: REBOOTING (file)", "E:WD: REBOOTING (timeout)"}));
}

// The clock of check() lets a ping in right after check has read the time of
// the last one: the moment a request thread's ping can interleave.
Watchdog* g_racing = nullptr;
struct timespec clock_with_a_ping() {
  Watchdog* wd = g_racing;
  g_racing = nullptr;
  if (wd) wd->ping();
  return FakeWatchdogEnv::clock();
}

TEST_F(WatchdogTest, APingDuringTheTimeoutCheckIsNotLost) {
  at(1000);
  wd.ping();
  at(1300);
  wd.clock = &clock_with_a_ping;
  g_racing = &wd;
  wd.check();
  EXPECT_EQ(reboots(), 0);
  EXPECT_TRUE(wd.armed.load());
  EXPECT_EQ(wd.last_ping_sec.load(), 1300);
  // The ping restarted the period.
  at(1599);
  wd.check();
  EXPECT_EQ(reboots(), 0);
  at(1600);
  wd.check();
  EXPECT_EQ(reboots(), 1);
}

TEST_F(WatchdogTest, PingsFromOtherThreadsKeepItAlive) {
  // Request threads ping while the accept loop checks; with the clock standing
  // still no reboot is due, and the sanitizer build sees the shared fields.
  at(1000);
  std::vector<std::thread> pingers;
  for (int t = 0; t < 3; ++t)
    pingers.emplace_back([this] {
      for (int i = 0; i < 200; ++i) wd.ping();
    });
  for (int i = 0; i < 200; ++i) wd.check();
  for (auto& t : pingers) t.join();
  EXPECT_EQ(reboots(), 0);
  EXPECT_TRUE(wd.armed.load());
  EXPECT_EQ(cap.count_out("WD: ping"), 600u);
}

}  // namespace
