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
// output runs on past the wrap). Each source timeline (the start, then one
// per discontinuity) gets one offset that every track shares, so the tracks
// stay in sync; it is decided once every track still running has shown its
// first time in that timeline (until then its packets wait): a source that
// starts earlier than `lowest_start` (fMP4 counts from zero) is moved to
// start there, leaving the muxer room for clock references; a later timeline
// continues where the output got to, no track going back.
//
// Not synchronised: the owner locks around it.
class Timeline {
 public:
  enum Result { MAPPED, DROPPED, WAIT };

  Timeline(int tracks, int64_t lowest_start);

  // The track's next packet belongs to a new source timeline.
  void discontinuity(int track);
  // No more packets come from the track: it is not waited for.
  void end_track(int track);
  // Decides every timeline still waiting with the tracks seen so far.
  void decide_all();

  // Maps one packet's source `dts` and `pts` in place. `wraps`: they come from
  // a 33-bit clock. A missing one of the two is taken from the other; with
  // both missing the packet follows the previous one. DROPPED when it would
  // not move its track's decode time forward (the muxer would refuse it);
  // WAIT when its timeline's offset is not decided yet: map it again later,
  // in order with the packets after it.
  Result map(int track, bool wraps, int64_t* dts, int64_t* pts, int64_t duration);

  // Output decode time of the track's last packet, kNoTimestamp before its first.
  int64_t last_dts(int track) const { return tracks_[track].last_out; }

 private:
  struct Track {
    uint32_t epoch = 0;               // discontinuities passed
    bool ended = false;
    int64_t next_src = kNoTimestamp;  // unwrapped source time the track continues at
    int64_t last_out = kNoTimestamp;
    int64_t next_out = kNoTimestamp;  // last_out plus the packet's duration
  };
  struct Epoch {
    std::vector<int64_t> first;  // per track, its first source time in it
    bool decided = false;
    int64_t offset = 0;  // output minus source time
  };
  Epoch& epoch(uint32_t e);
  bool try_decide(uint32_t e, bool force);

  std::vector<Track> tracks_;
  int64_t lowest_start_;
  std::map<uint32_t, Epoch> epochs_;
};
