/*
 * Merges queued packets of several tracks into decode-time order and lets one leave only when it
 * is safe or overdue. pop picks the earliest front packet across tracks and releases it when every
 * open track has something queued. If no track is reading, it also releases it once the held
 * packets span more than window_ or exceed max_bytes_. held_bytes_ tracks the queued total across
 * push, pop and take_all.
 */
#include "remux/interleaver.h"

Interleaver::Interleaver(int tracks, int64_t window, size_t max_bytes)
    : tracks_(static_cast<size_t>(tracks)), window_(window), max_bytes_(max_bytes) {}

void Interleaver::push(const HeldPacket& p) {
  tracks_[p.track].queue.push_back(p);
  held_bytes_ += p.bytes;
}

void Interleaver::end_track(int track) { tracks_[track].ended = true; }

bool Interleaver::pop(HeldPacket* out) {
  Track* first = nullptr;
  bool all_waiting = true;
  bool one_reading = false;
  int64_t newest = INT64_MIN;
  for (Track& t : tracks_) {
    if (t.queue.empty()) {
      // Stays true only if every track with an empty queue has ended.
      all_waiting = all_waiting && t.ended;
      one_reading = one_reading || (t.reading && !t.ended);
      continue;
    }
    // The strict comparison keeps the lower track on equal dts.
    if (!first || t.queue.front().dts < first->queue.front().dts) first = &t;
    if (t.queue.back().dts > newest) newest = t.queue.back().dts;
  }
  if (!first) return false;
  // With window_ 90000, a front at dts 0 and a newest packet at 100000 make the packet overdue,
  // unless an open track is still reading.
  const bool overdue = !one_reading && (newest - first->queue.front().dts > window_ ||
                                        held_bytes_ > max_bytes_);
  if (!all_waiting && !overdue) return false;
  *out = first->queue.front();
  first->queue.pop_front();
  held_bytes_ -= out->bytes;
  return true;
}

std::vector<HeldPacket> Interleaver::take_all() {
  std::vector<HeldPacket> all;
  for (Track& t : tracks_) {
    all.insert(all.end(), t.queue.begin(), t.queue.end());
    t.queue.clear();
  }
  held_bytes_ = 0;
  return all;
}
