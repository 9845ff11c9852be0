#pragma once
#include <atomic>
#include <ctime>
#include <string>

class Watchdog {
 public:
  using ClockFn = struct timespec (*)();
  using RebootFn = int (*)(int cmd);

  Watchdog();

  void ping();
  void check();

  std::atomic<bool> armed{false};
  std::atomic<time_t> last_ping_sec{0};  // whole seconds are all that check() compares
  bool shutdown_seen = false;
  struct timespec shutdown_seen_at {};

  // Injectable for tests; the defaults are the real clock, marker and reboot(2).
  ClockFn clock;
  std::string marker_path;
  RebootFn reboot_fn;
};

// True when STREAMPROXY_NO_REBOOT is set: reboot requests are logged but not made.
bool watchdog_reboot_disabled();
