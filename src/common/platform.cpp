#include "common/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__linux__) && !defined(SP_MACOS)
#include <sys/syscall.h>
#define SP_LINUX_API 1
#endif
#if defined(SP_LINUX_API) && defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

void lower_thread_priority(int nice_value) {
#if defined(SP_LINUX_API)
  // On Linux a thread id names just that thread; getpid() would name the
  // main thread (the accept loop) and leave the caller as it was.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice_value);
#else
  setpriority(PRIO_PROCESS, static_cast<id_t>(getpid()), nice_value);
#endif
}

int stream_socket(int family) {
#if defined(SP_LINUX_API)
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  const int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#if defined(SO_NOSIGPIPE)
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
  // No per-socket switch: a write to a vanished peer must still not end the process.
  ::signal(SIGPIPE, SIG_IGN);
#endif
  return fd;
#endif
}

ssize_t send_no_signal(int fd, const void* data, size_t len) {
#if defined(SP_LINUX_API)
  return ::send(fd, data, len, MSG_NOSIGNAL);
#else
  return ::send(fd, data, len, 0);  // the socket itself says no SIGPIPE
#endif
}

namespace {
#if defined(SP_LINUX_API)
constexpr clockid_t kCondClock = CLOCK_MONOTONIC;
#else
constexpr clockid_t kCondClock = CLOCK_REALTIME;
#endif
}  // namespace

void cond_init(pthread_cond_t* cond) {
#if defined(SP_LINUX_API)
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, kCondClock);
  pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
#else
  pthread_cond_init(cond, nullptr);
#endif
}

struct timespec cond_deadline(int64_t wait_ns) {
  struct timespec t {};
  clock_gettime(kCondClock, &t);
  t.tv_sec += wait_ns / 1000000000L;
  t.tv_nsec += wait_ns % 1000000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

void release_free_heap() {
#if defined(SP_LINUX_API) && defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace platform
