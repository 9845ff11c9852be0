#include "common/platform.h"

#include <sys/resource.h>
#include <unistd.h>

#if defined(__linux__) && !defined(SP_MACOS)
#include <sys/syscall.h>
#define SP_LINUX_API 1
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

}  // namespace platform
