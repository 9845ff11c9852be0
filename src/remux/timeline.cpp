#include "remux/timeline.h"

#include <algorithm>

namespace {

// The value of `ts` modulo the wrap that lies nearest to `ref`.
int64_t nearest_wrap(int64_t ts, int64_t ref) {
  const int64_t half = kTsClockWrap / 2;
  const int64_t d = ts - ref;
  if (d > half) return ts - ((d + half) / kTsClockWrap) * kTsClockWrap;
  if (d < -half) return ts + ((half - d) / kTsClockWrap) * kTsClockWrap;
  return ts;
}

}  // namespace

Timeline::Timeline(int tracks, int64_t lowest_start)
    : tracks_(static_cast<size_t>(tracks)), lowest_start_(lowest_start) {}

void Timeline::discontinuity(int track) {
  Track& t = tracks_[track];
  ++t.epoch;
  t.next_src = kNoTimestamp;
}

bool Timeline::map(int track, bool wraps, int64_t* dts, int64_t* pts, int64_t duration) {
  Track& t = tracks_[track];
  duration = std::max<int64_t>(duration, 0);
  int64_t d = *dts != kNoTimestamp ? *dts : *pts;
  int64_t p = *pts != kNoTimestamp ? *pts : d;
  const bool follows = d == kNoTimestamp;
  if (follows) {
    if (t.next_src == kNoTimestamp) return false;
    d = p = t.next_src;
  } else if (wraps) {
    // The demuxer may already have unwrapped a start near the top of the
    // clock to below zero: the first time is taken as the clock shows it.
    const int64_t unwrapped = t.next_src == kNoTimestamp ? ((d % kTsClockWrap) + kTsClockWrap) % kTsClockWrap
                                                         : nearest_wrap(d, t.next_src);
    p = nearest_wrap(p, unwrapped);
    d = unwrapped;
  }
  auto off = offsets_.find(t.epoch);
  if (off == offsets_.end()) {
    // The first packet of a new source timeline continues the output where
    // the furthest track had got to.
    int64_t reached = kNoTimestamp;
    for (const Track& o : tracks_) reached = std::max(reached, o.next_out);
    const int64_t offset = reached != kNoTimestamp ? reached - d
                           : d < lowest_start_     ? lowest_start_ - d
                                                   : 0;
    off = offsets_.emplace(t.epoch, offset).first;
  }
  const int64_t out_d = d + off->second;
  if (t.last_out != kNoTimestamp && out_d <= t.last_out) return false;
  t.next_src = d + duration;
  t.last_out = out_d;
  t.next_out = out_d + duration;
  *dts = out_d;
  *pts = p + off->second;
  return true;
}
