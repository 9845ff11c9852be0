#include "remux/segment_input.h"

#include <algorithm>
#include <cstring>

namespace {
// The reader's wait for bytes: commits end it at once; the end of a segment
// is seen within this.
constexpr long kByteWaitNs = 10 * 1000 * 1000;
}  // namespace

SegmentInput::SegmentInput(const std::atomic<bool>* stop) : stop_(stop) {
  bytes_.empty_wait_ns = kByteWaitNs;
}

CBuffer* SegmentInput::begin(const SegmentStart& s) {
  std::lock_guard<std::mutex> l(m_);
  Record r;
  r.start = s;
  records_.push_back(std::move(r));
  cv_.notify_all();
  return &bytes_;
}

void SegmentInput::end(bool complete) {
  std::lock_guard<std::mutex> l(m_);
  if (records_.empty() || records_.back().ended) return;
  Record& r = records_.back();
  r.ended = true;
  r.complete = complete;
  // The writer is not writing now, and the reader moves bytes from the
  // buffer to `consumed_` under the lock: their sum is where the segment ends.
  r.end_at = consumed_ + bytes_.size;
  cv_.notify_all();
}

void SegmentInput::close() {
  end(false);
  std::lock_guard<std::mutex> l(m_);
  closed_ = true;
  cv_.notify_all();
}

void SegmentInput::wake() {
  std::lock_guard<std::mutex> l(m_);
  cv_.notify_all();
}

bool SegmentInput::next(SegmentStart* s) {
  if (current_) skip_rest();
  std::unique_lock<std::mutex> l(m_);
  if (current_) {
    records_.pop_front();
    current_ = false;
  }
  pushback_.clear();
  cv_.wait(l, [&] { return *stop_ || !records_.empty() || closed_; });
  if (*stop_ || records_.empty()) return false;
  current_ = true;
  *s = records_.front().start;
  return true;
}

int SegmentInput::read(uint8_t* dst, int n) {
  if (n <= 0) return 0;
  if (!pushback_.empty()) {
    const size_t k = std::min(pushback_.size(), static_cast<size_t>(n));
    memcpy(dst, pushback_.data(), k);
    pushback_.erase(0, k);
    return static_cast<int>(k);
  }
  while (!*stop_) {
    {
      std::lock_guard<std::mutex> l(m_);
      if (!current_) return 0;
      const Record& r = records_.front();
      if (r.ended && consumed_ >= r.end_at) return 0;
    }
    char* p = nullptr;
    uint64_t avail = bytes_.read_get_available(&p);
    if (avail == 0) continue;
    std::lock_guard<std::mutex> l(m_);
    // Bytes seen before the segment was ended are all its own; once it has
    // ended, those beyond its end belong to the next one.
    const Record& r = records_.front();
    if (r.ended) avail = std::min(avail, r.end_at - consumed_);
    const int k = static_cast<int>(std::min<uint64_t>(avail, static_cast<uint64_t>(n)));
    if (k == 0) return 0;
    memcpy(dst, p, static_cast<size_t>(k));
    bytes_.read_notify_read(static_cast<uint64_t>(k));
    consumed_ += static_cast<uint64_t>(k);
    return k;
  }
  return -1;
}

// Grows with what arrives, never sized from `n` alone.
std::string SegmentInput::read_up_to(size_t n) {
  std::string got;
  uint8_t piece[16384];
  while (got.size() < n) {
    const int k = read(piece, static_cast<int>(std::min(n - got.size(), sizeof piece)));
    if (k <= 0) break;
    got.append(reinterpret_cast<const char*>(piece), static_cast<size_t>(k));
  }
  return got;
}

std::string SegmentInput::peek(size_t n) {
  std::string got = read_up_to(n);
  unread(got);
  return got;
}

bool SegmentInput::complete() {
  std::lock_guard<std::mutex> l(m_);
  return current_ && records_.front().ended && records_.front().complete;
}

void SegmentInput::skip_rest() {
  uint8_t scratch[16384];
  while (read(scratch, sizeof scratch) > 0) {
  }
}
