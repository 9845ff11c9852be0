#pragma once
#include <cstdint>

#include "common/stats.h"
#include "hls/playlist.h"
#include "hls/playlist_types.h"

// Largest speed (kbit/s) that enters Stats: five weighted samples (weights sum 9)
// must still add up without overflow.
constexpr uint64_t kMaxSpeed = UINT64_MAX / 9;
uint64_t clamp_speed(double kbps);
// Enters a segment speed `p` (kbit/s) into the history and the weighted average.
// True on a sudden drop below half the variant's `bandwidth` (bit/s): the
// history is then reset around `p`.
bool update_speed_stats(Stats* stats, uint64_t p, uint64_t bandwidth);

// The bytes of the resource a segment is (all of it without a byte range).
ByteWindow chunk_window(const Chunk& c);

void* do_refresh_timer(void* mpl);
void* do_masterplaylist_fill_buffer(void* mpl);
