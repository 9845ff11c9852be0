/*
 * Reboots through reboot_fn when check() finds the marker file still present at least
 * kShutdownGraceSec after a check first saw it. It also reboots when the watchdog, armed by
 * ping(), has had no ping for kPingTimeoutSec. The default reboot_fn only logs when
 * STREAMPROXY_NO_REBOOT is set. On macOS builds ping() and check() do nothing.
 */
#include "watchdog/watchdog.h"

#include <stdlib.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/log.h"

namespace {
int real_reboot(int cmd) { return ::reboot(cmd); }
}  // namespace

bool watchdog_reboot_disabled() { return getenv("STREAMPROXY_NO_REBOOT") != nullptr; }

int watchdog_guarded_reboot(int cmd, Watchdog::RebootFn real) {
  if (watchdog_reboot_disabled()) {
    LOG_ERR("WD: reboot skipped (STREAMPROXY_NO_REBOOT is set)");
    return -1;
  }
  return real(cmd);
}

int watchdog_default_reboot(int cmd) { return watchdog_guarded_reboot(cmd, &real_reboot); }

Watchdog::Watchdog() : clock(&spclock::monotonic), marker_path(kMarkerPath), reboot_fn(&watchdog_default_reboot) {}

#if defined(SP_MACOS)

void Watchdog::ping() {}
void Watchdog::check() {}

#else

void Watchdog::ping() {
  // The time is stored before arming, so a check that sees armed also sees this ping's time.
  last_ping_sec.store(clock().tv_sec);
  armed.store(true);
  LOG_OUT("WD: ping");
}

void Watchdog::check() {
  struct stat st;
  if (stat(marker_path.c_str(), &st) == 0) {
    // The first sighting only notes the time; a later check does the reboot.
    if (!shutdown_seen) {
      shutdown_seen = true;
      shutdown_seen_at = clock();
    } else if (clock().tv_sec - shutdown_seen_at.tv_sec >= kShutdownGraceSec) {
      LOG_ERR("WD: REBOOTING (file)");
      reboot_fn(RB_AUTOBOOT);
    }
  }

  if (armed.load()) {
    time_t last = last_ping_sec.load();
    if (clock().tv_sec - last >= kPingTimeoutSec) {
      armed.store(false);
      // A ping since `last` was read has moved the time on: it must not be
      // lost to the disarming, so the watchdog stays armed and no reboot is due.
      if (!last_ping_sec.compare_exchange_strong(last, last)) {
        armed.store(true);
        return;
      }
      LOG_ERR("WD: REBOOTING (timeout)");
      reboot_fn(RB_AUTOBOOT);
    }
  }
}

#endif
