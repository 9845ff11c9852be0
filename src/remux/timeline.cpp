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

Timeline::Epoch& Timeline::epoch(uint32_t e) {
  Epoch& ep = epochs_[e];
  if (ep.first.empty()) ep.first.assign(tracks_.size(), kNoTimestamp);
  return ep;
}

void Timeline::discontinuity(int track) {
  Track& t = tracks_[track];
  ++t.epoch;
  t.next_src = kNoTimestamp;
}

void Timeline::end_track(int track) { tracks_[track].ended = true; }

void Timeline::decide_all() {
  for (auto& e : epochs_) try_decide(e.first, true);
}

// Decided once every track still running has its first time in the epoch
// (or has gone past it), or when forced.
bool Timeline::try_decide(uint32_t e, bool force) {
  Epoch& ep = epoch(e);
  if (ep.decided) return true;
  bool any = false;
  for (size_t i = 0; i < tracks_.size(); ++i) {
    const bool seen = ep.first[i] != kNoTimestamp;
    any = any || seen;
    if (!seen && !force && !tracks_[i].ended && tracks_[i].epoch <= e) return false;
  }
  if (!any) return false;
  bool continues = false;  // some track has output before this timeline
  int64_t offset = INT64_MIN, earliest = INT64_MAX;
  for (size_t i = 0; i < tracks_.size(); ++i) {
    if (ep.first[i] == kNoTimestamp) continue;
    earliest = std::min(earliest, ep.first[i]);
    if (tracks_[i].next_out == kNoTimestamp) continue;
    continues = true;
    offset = std::max(offset, tracks_[i].next_out - ep.first[i]);
  }
  if (!continues) offset = earliest < lowest_start_ ? lowest_start_ - earliest : 0;
  ep.offset = offset;
  ep.decided = true;
  return true;
}

Timeline::Result Timeline::map(int track, bool wraps, int64_t* dts, int64_t* pts,
                               int64_t duration) {
  Track& t = tracks_[track];
  duration = std::max<int64_t>(duration, 0);
  int64_t d = *dts != kNoTimestamp ? *dts : *pts;
  int64_t p = *pts != kNoTimestamp ? *pts : d;
  if (d == kNoTimestamp) {
    if (t.next_src == kNoTimestamp) return DROPPED;
    d = p = t.next_src;
  } else if (wraps) {
    // The demuxer may already have unwrapped a start near the top of the
    // clock to below zero: the first time is taken as the clock shows it.
    const int64_t unwrapped = t.next_src == kNoTimestamp
                                  ? ((d % kTsClockWrap) + kTsClockWrap) % kTsClockWrap
                                  : nearest_wrap(d, t.next_src);
    p = nearest_wrap(p, unwrapped);
    d = unwrapped;
  }
  Epoch& ep = epoch(t.epoch);
  if (!ep.decided) {
    if (ep.first[track] == kNoTimestamp) ep.first[track] = d;
    if (!try_decide(t.epoch, false)) return WAIT;
  }
  const int64_t out_d = d + ep.offset;
  if (t.last_out != kNoTimestamp && out_d <= t.last_out) return DROPPED;
  t.next_src = d + duration;
  t.last_out = out_d;
  t.next_out = out_d + duration;
  *dts = out_d;
  *pts = p + ep.offset;
  return MAPPED;
}
