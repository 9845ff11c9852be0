#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <string>

#include "watchdog/watchdog.h"

// A settable clock, a counting reboot and a marker path of our own, so nothing
// here waits for real time or touches the machine.
struct FakeWatchdogEnv {
  static std::atomic<time_t> sec;
  static std::atomic<long> nsec;
  static std::atomic<int> clock_reads;
  static std::atomic<int> reboots;
  static std::atomic<int> last_cmd;

  static struct timespec clock() {
    clock_reads++;
    struct timespec ts {};
    ts.tv_sec = sec.load();
    ts.tv_nsec = nsec.load();
    return ts;
  }
  static int reboot(int cmd) {
    reboots++;
    last_cmd = cmd;
    return -1;  // as if refused: the watchdog goes on
  }

  FakeWatchdogEnv() {
    sec = 1000;
    nsec = 0;
    clock_reads = 0;
    reboots = 0;
    last_cmd = 0;
    char tmpl[] = "/tmp/sp_wd_XXXXXX";
    dir = mkdtemp(tmpl);
    marker = dir + "/shutdown_in_progress";
  }
  ~FakeWatchdogEnv() {
    remove_marker();
    rmdir(dir.c_str());
  }
  void install(Watchdog& wd) const {
    wd.clock = &FakeWatchdogEnv::clock;
    wd.reboot_fn = &FakeWatchdogEnv::reboot;
    wd.marker_path = marker;
  }
  void create_marker() const {
    FILE* f = fopen(marker.c_str(), "w");
    if (f) fclose(f);
  }
  void remove_marker() const { unlink(marker.c_str()); }

  std::string dir;
  std::string marker;
};

inline std::atomic<time_t> FakeWatchdogEnv::sec{0};
inline std::atomic<long> FakeWatchdogEnv::nsec{0};
inline std::atomic<int> FakeWatchdogEnv::clock_reads{0};
inline std::atomic<int> FakeWatchdogEnv::reboots{0};
inline std::atomic<int> FakeWatchdogEnv::last_cmd{0};
