#pragma once
#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

// What differs between the systems the server runs on, in one place. The
// macOS flavour takes the portable paths even when built on Linux, so a
// relapse into a Linux-only interface shows up here rather than on a Mac.
namespace platform {

// Lowers the scheduling priority of the calling thread by `nice_value` (the
// kernel clamps it). Where threads have no nice value of their own the whole
// process is lowered instead.
void lower_thread_priority(int nice_value);

// A TCP socket of `family` that is closed on exec and never raises SIGPIPE
// where the system can say so per socket; -1 on failure.
int stream_socket(int family);

// send(2) that reports a vanished peer as an error instead of SIGPIPE.
ssize_t send_no_signal(int fd, const void* data, size_t len);

// A condition variable whose timed waits take deadlines from cond_deadline:
// the monotonic clock where a condition variable can use it, the calendar
// clock elsewhere.
void cond_init(pthread_cond_t* cond);
struct timespec cond_deadline(int64_t wait_ns);

// Gives the system back the heap's free pages, where the allocator can: after
// a stream, what its threads freed in their arenas otherwise stays resident.
void release_free_heap();

}  // namespace platform
