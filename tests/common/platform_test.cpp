#include "common/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/http_client.h"

#if !defined(SP_MACOS)
#include <sys/syscall.h>
#endif

namespace {

#if !defined(SP_MACOS)
// Lowering a request or engine thread must leave the main thread (the accept
// loop and the watchdog check) where it was.
TEST(Platform, LowerPriorityAffectsTheCallingThreadOnly) {
  const int main_before = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  int inside = 0;
  std::thread t([&] {
    // The lowest priority, so the result does not depend on the niceness the
    // test was started with.
    platform::lower_thread_priority(30);
    inside = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  });
  t.join();
  EXPECT_EQ(inside, 19);
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())), main_before);
}
#endif

// Both paths: the socket is closed on exec, and a send to a peer that has
// gone fails instead of ending the process.
TEST(Platform, StreamSocketIsCloseOnExecAndSendsWithoutSigpipe) {
  const int fd = platform::stream_socket(AF_INET);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);

  TcpPair p = tcp_pair();
  ASSERT_TRUE(p.server.valid());
  close_with_reset(p.client);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string chunk(65536, 'x');
  ssize_t r = 0;
  for (int i = 0; i < 20 && r >= 0; ++i) r = platform::send_no_signal(p.server.get(), chunk.data(), chunk.size());
  EXPECT_LT(r, 0);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
}

TEST(Platform, TimedWaitEndsAtTheDeadlineOfItsOwnClock) {
  pthread_cond_t cond;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  platform::cond_init(&cond);
  const auto begin = std::chrono::steady_clock::now();
  const struct timespec deadline = platform::cond_deadline(50000000);
  pthread_mutex_lock(&mutex);
  int rc = 0;
  while (rc == 0) rc = pthread_cond_timedwait(&cond, &mutex, &deadline);
  pthread_mutex_unlock(&mutex);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(rc, ETIMEDOUT);
  EXPECT_GE(took, std::chrono::milliseconds(45));
  EXPECT_LT(took, std::chrono::seconds(10));  // a wait of 50 s would be a unit mixed up
  pthread_cond_destroy(&cond);
}

}  // namespace
