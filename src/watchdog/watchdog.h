#pragma once
#include <atomic>
#include <ctime>
#include <string>

class Watchdog {
 public:
  using ClockFn = struct timespec (*)();
  using RebootFn = int (*)(int cmd);

  static constexpr const char* kMarkerPath = "/var/shutdown_in_progress";
  static constexpr time_t kShutdownGraceSec = 10;
  static constexpr time_t kPingTimeoutSec = 300;

  Watchdog();

  void ping();
  void check();

  std::atomic<bool> armed{false};
  std::atomic<time_t> last_ping_sec{0};  // whole seconds are all that check() compares
  bool shutdown_seen = false;             // check() only, like shutdown_seen_at
  struct timespec shutdown_seen_at {};

  // Injectable for tests; the defaults are the real clock, marker and reboot(2).
  ClockFn clock;
  std::string marker_path;
  RebootFn reboot_fn;
};

// True when STREAMPROXY_NO_REBOOT is set: reboot requests are logged but not made.
bool watchdog_reboot_disabled();

// The default reboot_fn: reboot(2), unless watchdog_reboot_disabled().
int watchdog_default_reboot(int cmd);
// The guard of the default, around any reboot call (tests pass a fake).
int watchdog_guarded_reboot(int cmd, Watchdog::RebootFn real);
