#pragma once
#include <memory>
#include <string>

#include "remux/av_ptr.h"
#include "remux/frame_head.h"
#include "remux/segment_input.h"

// One segment of one track read with the library's demuxers, through a
// custom reader over the track's SegmentInput: the init section first (when
// there is one), then the segment's bytes as they arrive. It never opens
// anything by name. Of the segment's streams it keeps the first of the wanted
// kind; length-prefixed H.264 and HEVC (fMP4) are rewritten to start codes,
// the form MPEG-TS carries, with the parameter sets in line.
class SegmentDemuxer {
 public:
  // `probe_bytes`: how far open() may read ahead for the parameters.
  SegmentDemuxer(SegmentInput* in, std::shared_ptr<const std::string> init,
                 int64_t probe_bytes = 5000000);
  ~SegmentDemuxer();
  SegmentDemuxer(const SegmentDemuxer&) = delete;
  SegmentDemuxer& operator=(const SegmentDemuxer&) = delete;

  // Before open(): video of MPEG-TS may be read without the library's parser
  // when nothing else needs it (the stream's parameters are known), its PES
  // packets taken as frames: one that does not begin a frame is joined to the
  // one before, and the key-frame flag comes from the frame's first units.
  void allow_unparsed() { may_skip_parser_ = true; }
  // Opens the segment and picks its stream of `type`. With `full_params` it
  // reads ahead until the stream's parameters are complete (what a muxer
  // needs to declare the stream); the packets read on the way are not lost.
  // `previous`: the container of the track's last segment, null for none.
  bool open(AVMediaType type, bool full_params, const AVInputFormat* previous, std::string* why);
  // The container it was opened as.
  const AVInputFormat* format() const { return fmt_->iformat; }
  // Of the picked stream, as its packets leave read().
  const AVCodecParameters* params() const;
  // Its timestamps come from the 33-bit clock of MPEG-TS.
  bool wraps() const;
  // Frames per second the stream declares; 0/1 when it does not.
  AVRational frame_rate() const;
  // Only a demuxer that has read the stream's parameters in full knows how
  // long a frame is; later segments of the track learn it from the first.
  void set_timing(const AVCodecParameters* par, AVRational frame_rate);
  // The next packet of the picked stream, timestamps in 90 kHz; false at the
  // end of the segment or when it cannot be read on.
  bool read(AVPacket* pkt);
  // It reads without the parser.
  bool unparsed() const { return frames_ != FrameCodec::none; }

 private:
  static int read_packet(void* opaque, uint8_t* buf, int n);
  static int refuse_open(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                         AVDictionary** options);
  bool pick(AVMediaType type);
  bool starts_with_ts_packets();
  bool start_filter(std::string* why);
  bool read_stream(AVPacket* pkt);
  bool read_frame(AVPacket* pkt);
  void to_output_clock(AVPacket* pkt);
  int64_t frame_ticks(int size) const;

  SegmentInput* in_;
  std::shared_ptr<const std::string> init_;
  size_t init_pos_ = 0;
  int64_t probe_bytes_;
  AvIoPtr io_;
  AVFormatContext* fmt_ = nullptr;
  AvBsfPtr bsf_;
  bool bsf_drained_ = false;
  AVStream* stream_ = nullptr;
  const AVCodecParameters* timing_par_ = nullptr;
  AVRational frame_rate_{0, 1};
  int64_t last_duration_ = 0;
  bool may_skip_parser_ = false;
  FrameCodec frames_ = FrameCodec::none;
  // Unparsed: the packet read ahead, a frame that may go on in the next one.
  AvPacketPtr ahead_;
  AvPacketPtr spare_;
};
