#pragma once
#include <pthread.h>
#include <sys/types.h>

#include <ctime>

// What differs between the systems the server runs on, in one place. The
// macOS flavour takes the portable paths even when built on Linux, so a
// relapse into a Linux-only interface shows up here rather than on a Mac.
namespace platform {

// Lowers the scheduling priority of the calling thread by `nice_value` (the
// kernel clamps it). Where threads have no nice value of their own the whole
// process is lowered instead.
void lower_thread_priority(int nice_value);

}  // namespace platform
