/*
 * Handles the framing side of the chunked decoder one byte at a time: size lines gather in line_
 * and are parsed at LF, DATA_END expects the line end after a chunk's payload, a zero size leads
 * to trailer lines skipped until an empty one, and any deviation sets BAD, where feed stops.
 */
#include "upstream/chunked_body.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void ChunkedBody::data_taken(size_t n) {
  left_ -= std::min<uint64_t>(n, left_);
  if (left_ == 0 && state_ == DATA) {
    state_ = DATA_END;
    cr_ = false;
  }
}

void ChunkedBody::framing_byte(char c) {
  if (state_ == DATA_END) {
    // CR LF or a bare LF ends the chunk; a second CR or any other byte is BAD.
    if (c == '\r' && !cr_) {
      cr_ = true;
    } else if (c == '\n') {
      state_ = SIZE;
    } else {
      state_ = BAD;
    }
    return;
  }
  if (state_ == TRAILER && ++trailer_bytes_ > kMaxTrailer) {
    state_ = BAD;
    return;
  }
  if (c == '\n') {
    end_of_line();
    return;
  }
  // One more byte than a line may hold: room for the CR before the LF.
  if (line_.size() > kMaxLine) {
    state_ = BAD;
    return;
  }
  line_ += c;
}

void ChunkedBody::end_of_line() {
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  if (line_.size() > kMaxLine) {
    state_ = BAD;
    return;
  }
  if (state_ == TRAILER) {
    if (line_.empty()) state_ = DONE;
    line_.clear();
    return;
  }
  // chunk-size [ BWS ";" extensions ]
  uint64_t size = 0;
  size_t i = 0;
  for (int d; i < line_.size() && (d = hex_digit(line_[i])) >= 0; ++i) {
    // Checked before multiplying, so size*16+d never passes kMaxChunk nor overflows.
    if (size > (kMaxChunk - static_cast<uint64_t>(d)) / 16) {
      state_ = BAD;
      return;
    }
    size = size * 16 + static_cast<uint64_t>(d);
  }
  size_t j = i;
  while (j < line_.size() && (line_[j] == ' ' || line_[j] == '\t')) ++j;
  // At least one hex digit is needed; after the digits and blanks only the end or ';' may follow.
  if (i == 0 || (j < line_.size() && line_[j] != ';')) {
    state_ = BAD;
    return;
  }
  line_.clear();
  if (size == 0) {
    state_ = TRAILER;
  } else {
    state_ = DATA;
    left_ = size;
  }
}
