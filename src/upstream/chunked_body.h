#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

// Takes the framing off a body sent with the chunked transfer coding, fed in
// pieces as they arrive. Chunk extensions and trailer fields are skipped. The
// decoder keeps no more than one framing line, however large the sizes the
// peer writes; a line, a size or a trailer beyond the limits below is
// malformed.
class ChunkedBody {
 public:
  static constexpr size_t kMaxLine = 4096;      // size line or trailer line, CR LF excluded
  static constexpr size_t kMaxTrailer = 65536;  // all trailer lines together
  static constexpr uint64_t kMaxChunk = 1ull << 48;

  enum State { SIZE, DATA, DATA_END, TRAILER, DONE, BAD };

  // Reads framing and payload from [p, p + n) and hands each payload piece to
  // `sink(const char*, size_t)`. Stops at the end of the body or at malformed
  // framing; returns the bytes taken, which are all of them otherwise.
  template <class Sink>
  size_t feed(const char* p, size_t n, Sink&& sink) {
    size_t i = 0;
    while (i < n && state_ != DONE && state_ != BAD) {
      if (state_ == DATA) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(left_, n - i));
        sink(p + i, k);
        data_taken(k);
        i += k;
      } else {
        framing_byte(p[i++]);
      }
    }
    return i;
  }

  // Payload bytes of the current chunk not yet received; 0 outside a chunk.
  uint64_t data_left() const { return state_ == DATA ? left_ : 0; }
  // Accounts for payload read past the decoder (at most data_left()).
  void data_taken(size_t n);

  State state() const { return state_; }
  bool done() const { return state_ == DONE; }
  bool bad() const { return state_ == BAD; }

 private:
  void framing_byte(char c);
  void end_of_line();

  State state_ = SIZE;
  uint64_t left_ = 0;
  std::string line_;
  bool cr_ = false;  // the line so far ended with CR
  size_t trailer_bytes_ = 0;
};
