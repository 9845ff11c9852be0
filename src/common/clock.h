#pragma once
#include <ctime>

// Clocks of the system, as functions so tests can substitute their own.
namespace spclock {

using Fn = struct timespec (*)();

struct timespec monotonic();  // CLOCK_MONOTONIC
// The calendar (wall) clock as the macOS build reads it: through the Mach host
// clock service on Apple systems, through a small stand-in of our own elsewhere.
struct timespec calendar();

}  // namespace spclock
