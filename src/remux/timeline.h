#pragma once
#include <cstdint>
#include <map>
#include <vector>

// Timestamps here are in 90 kHz units, the clock of MPEG-TS.
constexpr int64_t kNoTimestamp = INT64_MIN;
// The source clock of MPEG-TS (and of packed audio) wraps after 33 bits.
constexpr int64_t kTsClockWrap = int64_t(1) << 33;

// Carries the source timestamps of every track onto the output clock. Within
// one source timeline they are copied (a 33-bit clock is unwrapped, so the
// output runs on past the wrap); a discontinuity starts a new source timeline,
// which is moved to continue where the output had got to, by one offset that
// every track shares so that the tracks stay in sync. A source that starts
// earlier than `lowest_start` (fMP4 counts from zero) is moved to start there,
// leaving the muxer room for clock references before the first packet.
//
// Not synchronised: the owner locks around it.
class Timeline {
 public:
  Timeline(int tracks, int64_t lowest_start);

  // The track's next packet belongs to a new source timeline.
  void discontinuity(int track);

  // Maps one packet's source `dts` and `pts` in place. `wraps`: they come from
  // a 33-bit clock. A missing one of the two is taken from the other; with
  // both missing the packet follows the previous one. False when the packet
  // would not move its track's decode time forward: it must be dropped, as
  // the muxer would refuse it.
  bool map(int track, bool wraps, int64_t* dts, int64_t* pts, int64_t duration);

  // Output decode time of the track's last packet, kNoTimestamp before its first.
  int64_t last_dts(int track) const { return tracks_[track].last_out; }

 private:
  struct Track {
    uint32_t epoch = 0;               // discontinuities passed
    int64_t next_src = kNoTimestamp;  // unwrapped source time the track continues at
    int64_t last_out = kNoTimestamp;
    int64_t next_out = kNoTimestamp;  // last_out plus the packet's duration
  };
  std::vector<Track> tracks_;
  int64_t lowest_start_;
  // Output minus source time, per source timeline, set by the first track to reach it.
  std::map<uint32_t, int64_t> offsets_;
};
