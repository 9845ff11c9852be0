#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

struct AVPacket;

// A packet waiting for its turn; `dts` on the output clock (90 kHz).
struct HeldPacket {
  int track = 0;
  int64_t dts = 0;
  size_t bytes = 0;
  AVPacket* packet = nullptr;  // owned by whoever holds the HeldPacket
  // The first packet of segment `seq` of its track, where a joiner may start.
  bool starts_segment = false;
  uint64_t seq = 0;
};

// Puts the packets of several tracks into one decode-time order. A packet
// leaves once every track still open has a packet waiting, so nothing earlier
// can come. A track that is reading a segment is always waited for. One that
// lags for want of input (its next segment is late or lost) holds the others
// back only up to `window` of decode time or `max_bytes` of packets; then the
// earliest leaves anyway and the late track's packets follow as they come.
//
// Not synchronised: the owner locks around it.
class Interleaver {
 public:
  Interleaver(int tracks, int64_t window, size_t max_bytes);

  void push(const HeldPacket& p);
  // No more packets come from the track.
  void end_track(int track);
  bool ended(int track) const { return tracks_[track].ended; }
  bool has_packets(int track) const { return !tracks_[track].queue.empty(); }
  // The track is reading a segment: its next packet is on its way.
  void set_reading(int track, bool reading) { tracks_[track].reading = reading; }
  // The next packet that may leave now, in decode order (ties: the lower
  // track first); false when none may.
  bool pop(HeldPacket* out);
  // Everything still held, for release.
  std::vector<HeldPacket> take_all();
  size_t held_bytes() const { return held_bytes_; }

 private:
  struct Track {
    std::deque<HeldPacket> queue;
    bool ended = false;
    bool reading = false;
  };
  std::vector<Track> tracks_;
  int64_t window_;
  size_t max_bytes_;
  size_t held_bytes_ = 0;
};
