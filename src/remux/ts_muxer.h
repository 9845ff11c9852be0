#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "buffer/cbuffer.h"
#include "remux/av_ptr.h"

// Where the muxer by itself would start a stream (twice its delay, 90 kHz):
// sources that start earlier are moved there, later ones keep their times.
constexpr int64_t kTsLowestStart = 126000;

// Whether MPEG-TS has a stream type for the codec.
bool ts_can_carry(AVCodecID codec);

// The library's MPEG-TS muxer writing through a custom writer into the
// stream's block buffer. Packets arrive already in decode order with their
// timestamps in 90 kHz, are written as they are and never re-encoded.
class TsMuxer {
 public:
  explicit TsMuxer(CBuffer* out);
  ~TsMuxer();
  TsMuxer(const TsMuxer&) = delete;
  TsMuxer& operator=(const TsMuxer&) = delete;

  // Declares a stream; the handle to write its packets with, or -1 with `why`
  // when MPEG-TS cannot carry it or the stream has already begun without it.
  // The streams take their places (and PIDs) in the order of `rank` when the
  // stream begins, not in the order they were declared, so that the bytes do
  // not depend on which track's thread came first.
  int add_stream(const AVCodecParameters* par, int rank, std::string* why);
  // Writes the head of the stream before its first packet. False once
  // writing has failed.
  bool write(AVPacket* pkt, int handle);
  // Writes `pkt` as the first packet of a segment that a joiner may start
  // with: PAT and PMT precede it (the muxer's own, so that their counters run
  // on), and `at_tables` is called right before their first byte enters the
  // block buffer. False when writing fails; `*marked` says whether the tables
  // led the packet (and `at_tables` was called).
  bool write_segment_start(AVPacket* pkt, int stream, const std::function<void()>& at_tables,
                           bool* marked);
  // Hands what the muxer has written so far to the block buffer.
  void flush();
  // Ends the stream (the muxer writes what it still holds).
  void finish();
  bool started() const { return started_; }
  const std::string& error() const { return error_; }

 private:
  static int write_packet(void* opaque, AvWriteBuf buf, int n);
  bool start();
  // Bytes into the block buffer; false when it takes not all of them.
  bool put(const uint8_t* p, size_t n);
  // Within the first bytes written for a segment start: the offset of the PAT
  // when only other tables come before it, otherwise -1.
  static long leading_pat(const uint8_t* p, size_t n);

  struct Declared {
    int rank;
    AvParamsPtr par;
    int index;  // in the muxer, once the stream has begun
  };

  CBuffer* out_;
  std::vector<Declared> declared_;
  AvIoPtr io_;
  AVFormatContext* fmt_ = nullptr;
  bool started_ = false;
  bool finished_ = false;
  std::string error_;
  // The key flag of the last video packet: the muxer repeats its tables by
  // itself before a key frame that follows a frame that is not one.
  bool last_video_key_ = false;
  // Set while a segment start is written: its first bytes are looked at.
  const std::function<void()>* at_tables_ = nullptr;
  bool looked_ = false;
  bool marked_ = false;
};
