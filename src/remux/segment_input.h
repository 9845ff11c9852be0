#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "buffer/cbuffer.h"

// What the engine says about a segment as it starts handing over its bytes.
struct SegmentStart {
  bool discontinuity = false;  // a new source timeline starts with this segment
  // Init section read before the segment's bytes; null or empty: none. One
  // copy serves every segment of the track that has it.
  std::shared_ptr<const std::string> init;
  uint64_t seq = 0;  // its media sequence number
};

// The segments of one track on their way from the downloading thread (the one
// writer) to the track's demuxing thread (the one reader). The bytes of all
// segments run through one block buffer, which the upstream client can
// receive and decrypt straight into; records of where each segment begins and
// ends keep them apart.
//
//   writer: begin() -> bytes into the returned buffer -> end(complete) ... close()
//   reader: next() -> read() until 0 -> next() ...
class SegmentInput {
 public:
  // `stop` ends every wait of the reader when set (then call wake()).
  explicit SegmentInput(const std::atomic<bool>* stop);
  SegmentInput(const SegmentInput&) = delete;
  SegmentInput& operator=(const SegmentInput&) = delete;

  // Writer side.
  CBuffer* begin(const SegmentStart& s);
  // The current segment has all its bytes (`complete`) or will get no more.
  void end(bool complete);
  // No segment follows; one still open is ended as cut off.
  void close();
  // Where the current segment's bytes go.
  CBuffer* buffer() { return &bytes_; }

  // Reader side.
  // Waits for the next segment; false once none follows or on stop.
  bool next(SegmentStart* s);
  // Up to `n` bytes of the current segment: 0 at its end, -1 on stop.
  int read(uint8_t* dst, int n);
  // Bytes to be read again before the rest of the segment.
  void unread(const std::string& bytes) { pushback_ = bytes + pushback_; }
  // Up to `n` bytes of the segment, fewer only at its end (or on stop).
  std::string read_up_to(size_t n);
  // The same, left to be read again.
  std::string peek(size_t n);
  // After read() gave 0: whether the segment got all its bytes.
  bool complete();
  // Discards what is left of the current segment.
  void skip_rest();

  void wake();
  // Bytes handed over and not yet read.
  uint64_t pending() const { return bytes_.size; }

 private:
  struct Record {
    SegmentStart start;
    bool ended = false;
    bool complete = false;
    uint64_t end_at = 0;  // offset in the byte run where the segment ends, once ended
  };

  CBuffer bytes_;
  const std::atomic<bool>* stop_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Record> records_;  // front: the reader's current segment once next() took it
  bool current_ = false;        // the front record is being read
  bool closed_ = false;
  uint64_t consumed_ = 0;       // bytes the reader has taken from the run, under m_
  std::string pushback_;        // reader only
};
