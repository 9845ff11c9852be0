#include "common/clock.h"

#if defined(__APPLE__)
#include <mach/clock.h>
#include <mach/mach.h>
#endif

namespace spclock {

struct timespec monotonic() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

#if defined(__APPLE__)
struct timespec calendar() {
  clock_serv_t cclock;
  mach_timespec_t mts{};
  host_get_clock_service(mach_host_self(), CALENDAR_CLOCK, &cclock);
  clock_get_time(cclock, &mts);
  mach_port_deallocate(mach_task_self(), cclock);
  struct timespec ts {};
  ts.tv_sec = mts.tv_sec;
  ts.tv_nsec = mts.tv_nsec;
  return ts;
}
#else
// No Mach here: the calendar clock service reports wall-clock time, which is CLOCK_REALTIME.
struct timespec calendar() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}
#endif

}  // namespace spclock
