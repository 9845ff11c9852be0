/*
 * Holds a stream's bytes once, in fixed-size blocks shared by several players that each read at
 * their own offset, while the writer appends bytes and marks where segments begin. Offsets are
 * absolute stream positions: base_ is the oldest byte held, end_ the next to be written, and each
 * Start keeps a segment's offset, sequence number and init section. Trimming keeps recent segments
 * and readers' places within max_bytes_, moving a reader left behind to a later segment start and
 * counting the move. Readers take Pieces through peek or look and report sends with consumed. One
 * mutex guards all state, and changed_ is broadcast on new starts, moves, wakes and close.
 */
#include "buffer/shared_ring.h"

#include <errno.h>

#include <algorithm>
#include <cstring>

#include "common/platform.h"

namespace {

// Holds the mutex for its scope; copying is deleted so one lock is never released twice.
class Lock {
 public:
  explicit Lock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Lock() { pthread_mutex_unlock(m_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pthread_mutex_t* m_;
};

}  // namespace

SharedRing::SharedRing(uint64_t max_bytes) : max_bytes_(max_bytes) {
  pthread_mutex_init(&mutex_, nullptr);
  platform::cond_init(&changed_);
}

SharedRing::~SharedRing() {
  pthread_cond_destroy(&changed_);
  pthread_mutex_destroy(&mutex_);
}

// Records a start at the current end and places every reader waiting for one there. A reader moved
// off the end earlier adds the bytes written since then to the skip it will report.
void SharedRing::segment_start(uint64_t seq, std::shared_ptr<const std::string> init, bool carries_init) {
  Lock lock(&mutex_);
  // A segment that brought no byte is replaced by the next one at the same place.
  if (!starts_.empty() && starts_.back().offset == end_) starts_.pop_back();
  starts_.push_back(Start{end_, seq, std::move(init), carries_init});
  const Start& s = starts_.back();
  bool placed = false;
  for (auto& r : readers_) {
    if (!r->awaiting_start) continue;
    placed = true;
    if (r->counts_wait) {
      r->unreported_skip += end_ - r->pos;
      r->skip_seq = seq;
    }
    r->awaiting_start = false;
    r->counts_wait = false;
    place_locked(r.get(), s, s.carries_init ? nullptr : s.init);
  }
  // Nobody else has anything new to send until the segment's bytes come.
  if (placed) pthread_cond_broadcast(&changed_);
}

// Copies into the tail block outside the mutex, then publishes each chunk under it by advancing
// end_ and trimming, so readers may be moved partway through a long append.
void SharedRing::append(const char* data, uint64_t n, bool wake_readers) {
  while (n > 0) {
    std::shared_ptr<Block> tail;
    {
      Lock lock(&mutex_);
      // A block is full exactly when its start plus kBlock reaches end_, so the next block starts
      // at end_.
      if (blocks_.empty() || blocks_.back()->start + kBlock == end_) {
        auto b = std::make_shared<Block>();
        b->start = end_;
        b->data.reset(new char[kBlock]);
        blocks_.push_back(std::move(b));
      }
      tail = blocks_.back();
    }
    // Past `end_`, so no reader looks at these bytes until they are published.
    const uint64_t off = end_ - tail->start;
    const uint64_t k = std::min(n, kBlock - off);
    memcpy(tail->data.get() + off, data, k);
    data += k;
    n -= k;
    Lock lock(&mutex_);
    end_ += k;
    trim_locked();
  }
  // Players already sending see the new end on their next look; those waiting
  // are woken once for the whole run of bytes.
  if (wake_readers) wake();
}

void SharedRing::wake() {
  Lock lock(&mutex_);
  pthread_cond_broadcast(&changed_);
}

void SharedRing::close() {
  Lock lock(&mutex_);
  closed_ = true;
  pthread_cond_broadcast(&changed_);
}

bool SharedRing::closed() const {
  Lock lock(&mutex_);
  return closed_;
}

// Example with kKeepSegments 2: starts at 0, 100 and 200 give keep 100; a reader at 50 lowers it
// to 50; with end_ 300 and max_bytes_ 200 the cap raises the base to 100. Fewer starts than
// kKeepSegments trim nothing except by the cap.
void SharedRing::trim_locked() {
  uint64_t keep = starts_.size() >= kKeepSegments ? starts_[starts_.size() - kKeepSegments].offset : base_;
  for (const auto& r : readers_)
    if (!r->awaiting_start) keep = std::min(keep, r->pos);
  uint64_t new_base = std::max(base_, keep);
  if (end_ - new_base > max_bytes_) new_base = end_ - max_bytes_;
  if (new_base == base_) return;
  move_behind_locked(new_base);
  // A block straddling the new base stays, since it still holds readable bytes.
  base_ = new_base;
  while (!starts_.empty() && starts_.front().offset < base_) starts_.pop_front();
  while (!blocks_.empty() && blocks_.front()->start + kBlock <= base_) blocks_.pop_front();
}

// Starts are appended at end_, which only grows, so they are in offset order and the first match
// is the nearest.
const SharedRing::Start* SharedRing::start_at_or_after_locked(uint64_t offset) const {
  for (const Start& s : starts_)
    if (s.offset >= offset) return &s;
  return nullptr;
}

void SharedRing::place_locked(Reader* r, const Start& s, std::shared_ptr<const std::string> prefix) {
  r->pos = s.offset;
  r->prefix = std::move(prefix);
  r->prefix_sent = 0;
}

// Each placed reader behind new_base jumps to the first start held at or after it, adding the
// jumped bytes and that start's sequence to what it reports next.
void SharedRing::move_behind_locked(uint64_t new_base) {
  const Start* target = start_at_or_after_locked(new_base);
  for (auto& r : readers_) {
    if (r->awaiting_start || r->pos >= new_base) continue;
    ++r->moves;
    ++r->unreported_moves;
    if (!target) {
      // The segment under way is larger than the bound: the next start it is.
      r->unreported_skip += end_ - r->pos;
      r->pos = end_;
      r->awaiting_start = true;
      r->counts_wait = true;
      r->prefix.reset();
      continue;
    }
    // The init section goes again only when one came between the two places.
    bool init_skipped = false;
    for (const Start& s : starts_)
      if (s.offset >= r->pos && s.offset < target->offset && s.carries_init) init_skipped = true;
    r->unreported_skip += target->offset - r->pos;
    r->skip_seq = target->seq;
    // The target's own init goes only when skipped segments carried one and the target carries
    // none.
    place_locked(r.get(), *target, init_skipped && !target->carries_init ? target->init : nullptr);
  }
  // Waiters wake to see their changed move count.
  pthread_cond_broadcast(&changed_);
}

// Without at_segment the reader starts at the oldest byte held, possibly mid-segment; with it, at
// the oldest of the last kKeepSegments starts (5 starts, kKeepSegments 3: index 2), or waiting for
// the first start when none is known.
SharedRing::Reader* SharedRing::join(bool at_segment) {
  Lock lock(&mutex_);
  readers_.push_back(std::unique_ptr<Reader>(new Reader));
  Reader* r = readers_.back().get();
  if (!at_segment) {
    r->pos = base_;
    return r;
  }
  if (starts_.empty()) {
    r->pos = end_;
    r->awaiting_start = true;
    return r;
  }
  const size_t i = starts_.size() >= kKeepSegments ? starts_.size() - kKeepSegments : 0;
  const Start& s = starts_[i];
  place_locked(r, s, s.carries_init ? nullptr : s.init);
  return r;
}

// Deletes the reader, so its pointer must not be used afterwards; Pieces already taken keep their
// blocks alive through keep.
void SharedRing::leave(Reader* r) {
  Lock lock(&mutex_);
  readers_.erase(std::remove_if(readers_.begin(), readers_.end(),
                                [r](const std::unique_ptr<Reader>& p) { return p.get() == r; }),
                 readers_.end());
}

SharedRing::Piece SharedRing::peek(Reader* r) {
  Lock lock(&mutex_);
  return peek_locked(r);
}

// An unsent prefix comes first. Otherwise the piece runs from pos to the end of its block or to
// end_; blocks are contiguous from the front, so with the front at 1000 and pos at 1000 + 2*kBlock
// + 5 the index is 2 and the offset 5. keep and keep_next hold the blocks so trimming cannot free
// them while the caller sends without the lock.
SharedRing::Piece SharedRing::peek_locked(Reader* r) const {
  Piece p;
  p.moves = r->moves;
  if (r->prefix && r->prefix_sent < r->prefix->size()) {
    p.data = r->prefix->data() + r->prefix_sent;
    p.len = r->prefix->size() - r->prefix_sent;
    p.prefix = true;
    p.keep = r->prefix;
    return p;
  }
  // Nothing to send gives an empty piece.
  if (r->awaiting_start || r->pos >= end_ || blocks_.empty()) return p;
  const size_t i = (r->pos - blocks_.front()->start) / kBlock;
  const std::shared_ptr<Block>& b = blocks_[i];
  const uint64_t off = r->pos - b->start;
  p.data = b->data.get() + off;
  p.len = std::min(kBlock - off, end_ - r->pos);
  p.keep = b;
  if (i + 1 < blocks_.size() && end_ > blocks_[i + 1]->start) {
    const std::shared_ptr<Block>& n = blocks_[i + 1];
    p.next = n->data.get();
    p.next_len = std::min(kBlock, end_ - n->start);
    p.keep_next = n;
  }
  return p;
}

void SharedRing::consumed(Reader* r, const Piece& p, uint64_t n) {
  Lock lock(&mutex_);
  consumed_locked(r, p, n);
}

void SharedRing::consumed_locked(Reader* r, const Piece& p, uint64_t n) {
  // A piece taken before the reader was moved counts for nothing: pos was already reset, and
  // adding n would skip bytes of the new place.
  if (r->moves != p.moves || n == 0) return;
  if (p.prefix) {
    r->prefix_sent += n;
    if (r->prefix && r->prefix_sent >= r->prefix->size()) r->prefix.reset();
  } else {
    r->pos += n;
  }
}

// Records the last send, then gathers moves, next piece, unread count and closed in one locked
// step, so they all describe the same moment.
SharedRing::Look SharedRing::look(Reader* r, const Piece& last, uint64_t sent) {
  Look l;
  Lock lock(&mutex_);
  consumed_locked(r, last, sent);
  l.moves = take_moves_locked(r);
  l.piece = peek_locked(r);
  l.unread = unread_locked(r);
  l.closed = closed_;
  return l;
}

// True once something changed (closed, moved, bytes past the captured pos, or a prefix to send),
// at once if already so; false on timeout.
bool SharedRing::wait(Reader* r, long ns) {
  const struct timespec deadline = platform::cond_deadline(ns);
  Lock lock(&mutex_);
  const uint64_t moves = r->moves;
  const uint64_t pos = r->pos;
  while (!closed_ && r->moves == moves && (r->awaiting_start || pos >= end_) &&
         !(r->prefix && r->prefix_sent < r->prefix->size())) {
    if (pthread_cond_timedwait(&changed_, &mutex_, &deadline) == ETIMEDOUT) return false;
  }
  return true;
}

SharedRing::Moves SharedRing::take_moves(Reader* r) {
  Lock lock(&mutex_);
  return take_moves_locked(r);
}

// Counts and skipped bytes are cleared once handed out, so each move is reported once.
SharedRing::Moves SharedRing::take_moves_locked(Reader* r) {
  Moves m;
  // A player still waiting for its start reports the skip once it has it.
  if (r->unreported_moves == 0 || r->awaiting_start) return m;
  m.count = r->unreported_moves;
  m.bytes = r->unreported_skip;
  m.seq = r->skip_seq;
  r->unreported_moves = 0;
  r->unreported_skip = 0;
  return m;
}

uint64_t SharedRing::unread(const Reader* r) const {
  Lock lock(&mutex_);
  return unread_locked(r);
}

// Published bytes past pos plus the unsent rest of the prefix; none while the reader waits for a
// start.
uint64_t SharedRing::unread_locked(const Reader* r) const {
  if (r->awaiting_start) return 0;
  const uint64_t pre = r->prefix ? r->prefix->size() - r->prefix_sent : 0;
  return end_ - r->pos + pre;
}

uint64_t SharedRing::held() const {
  Lock lock(&mutex_);
  return end_ - base_;
}

// Bytes beyond the furthest-ahead reader; a reader waiting for a start counts as being at end_,
// which gives 0.
uint64_t SharedRing::lead_unread() const {
  Lock lock(&mutex_);
  if (readers_.empty()) return 0;
  uint64_t lead = 0;
  for (const auto& r : readers_) lead = std::max(lead, r->awaiting_start ? end_ : r->pos);
  return end_ - lead;
}

uint64_t SharedRing::end() const {
  Lock lock(&mutex_);
  return end_;
}

size_t SharedRing::readers() const {
  Lock lock(&mutex_);
  return readers_.size();
}
