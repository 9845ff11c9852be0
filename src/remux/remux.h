#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "buffer/cbuffer.h"
#include "remux/libav.h"
#include "remux/interleaver.h"
#include "remux/segment_input.h"
#include "remux/timeline.h"

class TsMuxer;

// The two tracks of a stream whose sound comes in segments of its own.
enum class RemuxTrack : int { video = 0, audio = 1 };
constexpr int kRemuxTracks = 2;
const char* remux_track_name(RemuxTrack t);

struct RemuxOptions {
  // How far (90 kHz) one track may run ahead of a lagging one before its
  // packets go out anyway, and how many bytes of packets may wait.
  int64_t hold_window = 10 * 90000;
  size_t hold_bytes = 32u << 20;
  // Bytes a track's first segment may be read ahead to learn its stream's
  // parameters (the library's own default); held before any packet leaves.
  int64_t probe_bytes = 5000000;
  // Video segments of MPEG-TS after the first are read without the library's
  // parser, which searches every byte for start codes (off: always parsed,
  // for tests that compare the two).
  bool unparsed_video = true;
};

// Segment counts of one track, for the stream's records.
struct RemuxTrackCounters {
  uint64_t segments = 0;  // read through
  uint64_t packets = 0;   // written
  uint64_t dropped = 0;   // packets dropped: not forward in time, or cut off
  uint64_t unparsed = 0;  // segments read without the library's parser
};

// One MPEG-TS stream from the video track of a variant and the audio track of
// a rendition, whose segments the engine downloads separately. The engine
// pushes each segment's bytes; per track a thread pulls them through the
// library's demuxer (TS, fMP4 after its init section, or packed audio with
// its ID3 timestamp); the packets, copied and never decoded, go through one
// decode-time order into the library's MPEG-TS muxer, which writes into `out`.
//
// Per track, from the one downloading thread:
//   CBuffer* b = begin_segment(t, start);  bytes of the segment into b;
//   end_segment(t, complete);  ...  end_track(t);
// then finish() writes what is held and the stream's end. stop() (and the
// destructor) abandon the stream at once.
//
// A track whose codec MPEG-TS cannot carry is refused with one line: its
// segments are read past and the other track goes on alone.
class Remux {
 public:
  explicit Remux(CBuffer* out, RemuxOptions options = RemuxOptions());
  ~Remux();
  Remux(const Remux&) = delete;
  Remux& operator=(const Remux&) = delete;

  // Starts the tracks' threads; false (nothing started) when it cannot.
  bool start();

  CBuffer* begin_segment(RemuxTrack t, const SegmentStart& start);
  void end_segment(RemuxTrack t, bool complete);
  void end_track(RemuxTrack t);
  // Copies `n` bytes as the current segment's: begin_segment's buffer, for
  // callers that hold whole segments.
  void feed(RemuxTrack t, const char* data, size_t n);

  // After end_track of both tracks (done here if not): waits until every
  // segment is read and written, then ends the stream.
  void finish();
  void stop();

  // The track's segments are still wanted (it is neither refused nor ended).
  bool accepts(RemuxTrack t) const { return !refused_[static_cast<int>(t)]; }
  // Writing the stream has failed; nothing more comes out.
  bool failed() const { return failed_; }
  // Bytes handed over and not yet written out: segment bytes still to be
  // read and packets waiting for their turn.
  uint64_t held_bytes() const;
  // Nothing held can go out before the track's next packet: packets of the
  // other track wait and the track has none. Holding back such a track's
  // download would starve the player.
  bool waits_for(RemuxTrack t) const;
  // Bytes of the track handed over and not yet read by its thread, which
  // therefore has work to do and is not waiting for more.
  uint64_t unread_bytes(RemuxTrack t) const;
  RemuxTrackCounters counters(RemuxTrack t) const;

  // For a stream that feeds a channel, set before start(): asked per video
  // segment whether its start is wanted (empty: never), and told, on the
  // thread that writes, its media sequence number right before the bytes of
  // that start (PAT, PMT, then the segment's first packet) enter the output.
  std::function<bool()> segment_marks_wanted;
  std::function<void(uint64_t seq)> segment_marks;

  // Body of a track's thread: whatever it throws ends the stream (failed()),
  // with a line, never the process.
  void run_track(int track) noexcept;

 private:
  struct Track {
    explicit Track(const std::atomic<bool>* stop) : input(stop) {}
    SegmentInput input;
    std::thread thread;
    int stream = -1;  // output stream, once declared
    int codec = 0;    // AVCodecID of the declared stream
    // Container of the last segment opened; the track's thread alone uses it.
    const struct AVInputFormat* format = nullptr;
    // Parameters and frame rate of the declared stream, for the frame
    // lengths of later segments.
    std::shared_ptr<struct AVCodecParameters> timing;
    struct {
      int num = 0, den = 1;
    } frame_rate;
    RemuxTrackCounters counters;
    int unread_segments = 0;  // handed over and not yet read through
    // Packets whose timeline's offset waits for the other track, in order;
    // a null packet marks a discontinuity.
    struct Waiting {
      struct AVPacket* packet;
      bool wraps;         // its clock wraps
      bool starts;        // the first of segment `seq`
      uint64_t seq;
    };
    std::deque<Waiting> waiting;
    size_t waiting_bytes = 0;
    // A segment's first packet was dropped: the next one starts it.
    bool carried_start = false;
    uint64_t carried_seq = 0;
  };

  void track_loop(int track);
  void fail_track(int track, const char* why) noexcept;
  void read_segment(int track, const SegmentStart& start);
  bool declare(int track, const class SegmentDemuxer& demux);
  // `starts`: the packet is the first of segment `seq`.
  void submit(int track, bool wraps, struct AVPacket* pkt, bool starts = false, uint64_t seq = 0);
  void write_ready_locked();
  // One packet into the muxer; a segment's first as a start a joiner may take.
  bool write_locked(const struct HeldPacket& h, int stream);
  // Maps what waits for the timeline into the decode order, as far as it can.
  void map_waiting_locked();
  void end_track_locked(int track);

  // First and last: whatever the rest holds of the libraries is gone before they may be.
  libav::Use libav_;
  CBuffer* out_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> refused_[kRemuxTracks] = {{false}, {false}};
  std::unique_ptr<Track> tracks_[kRemuxTracks];
  bool started_ = false;
  bool finished_ = false;

  const int64_t hold_window_;
  const size_t hold_bytes_;
  const int64_t probe_bytes_;
  const bool unparsed_video_;
  mutable std::mutex m_;  // the order, the clock and the muxer
  Interleaver order_;
  Timeline clock_;
  std::unique_ptr<TsMuxer> mux_;
  std::atomic<uint64_t> waiting_bytes_{0};
};

void do_remux_track(Remux* remux, int track);
