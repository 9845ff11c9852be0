#include "common/platform.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace {

// Lowering a request or engine thread must leave the main thread (the accept
// loop and the watchdog check) where it was.
TEST(Platform, LowerPriorityAffectsTheCallingThreadOnly) {
  const int main_before = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  int inside = 0;
  std::thread t([&] {
    platform::lower_thread_priority(5);
    inside = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  });
  t.join();
  EXPECT_EQ(inside, std::min(main_before + 5, 19));
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())), main_before);
}

}  // namespace
