#pragma once
#include <pthread.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

// The bytes of one shared channel, appended once and read by every player at
// its own position (absolute offsets from the channel's first byte).
//
//   base                       third-newest start          end
//    |---- older segments ----|==== kept for joiners ====|-->  appended here
//         ^ player C            ^ player B      ^ player A
//
// What is held starts at the oldest position still needed: a player's, or the
// start of the third-newest segment, so that a joiner always finds its burst.
// The bound caps what is held, never what is appended: a player left behind it
// is moved forward to the oldest segment start still held. Blocks are shared,
// so a player sends straight from one without holding the lock while the ring
// moves on; a player takes the lock once per send (`look`), not per byte, and
// the writer wakes waiting players once per `append` at most, not per block.
class SharedRing {
 public:
  // Storage per block; small beside the bound so that it is kept closely.
  static constexpr uint64_t kBlock = 65536;
  // Segments always kept within the bound for a joiner's burst.
  static constexpr size_t kKeepSegments = 3;

  explicit SharedRing(uint64_t max_bytes);
  ~SharedRing();
  SharedRing(const SharedRing&) = delete;
  SharedRing& operator=(const SharedRing&) = delete;

  struct Block {
    uint64_t start = 0;  // offset of data[0]
    std::unique_ptr<char[]> data;
  };

  // One player's place.
  struct Reader {
    uint64_t pos = 0;
    // Bytes to send before `pos`: the init section in force where a joiner or
    // a moved player was placed, when the ring has not got it there.
    std::shared_ptr<const std::string> prefix;
    size_t prefix_sent = 0;
    // Counts the ring's moves; a send begun before a move does not count.
    uint64_t moves = 0;
    // Moves not yet reported by the player's thread: bytes and target.
    uint64_t unreported_moves = 0;
    uint64_t unreported_skip = 0;
    uint64_t skip_seq = 0;
    // Placed at the next segment start, none being held now; `counts_wait`:
    // the bytes until then are skipped ones (a moved player, not a joiner).
    bool awaiting_start = false;
    bool counts_wait = false;
  };

  // Writer side (one thread). The next byte appended starts segment `seq`;
  // `init` is the init section in force for it (null: none), unless
  // `carries_init`: its own bytes then begin with a new one.
  void segment_start(uint64_t seq, std::shared_ptr<const std::string> init, bool carries_init);
  // `wake_readers`: waiting readers are woken for the bytes; otherwise a reader sees
  // them at its next look, and waiting ones at the next `wake`.
  void append(const char* data, uint64_t n, bool wake_readers = true);
  void wake();
  // No byte follows; waiting readers are woken.
  void close();

  // Reader side. `at_segment`: placed at the start of the third-newest segment
  // held (the oldest one when fewer), otherwise at the oldest byte held.
  Reader* join(bool at_segment);
  void leave(Reader* r);

  // What `r` can send now without waiting: a pointer and a length, and the
  // move count that `consumed` checks. `keep` holds the storage meanwhile.
  struct Piece {
    const char* data = nullptr;
    uint64_t len = 0;
    uint64_t moves = 0;
    bool prefix = false;
    std::shared_ptr<const void> keep;
    // The bytes that follow in the next block, for a send of both at once
    // (none after a prefix or where the piece ends before its block does).
    const char* next = nullptr;
    uint64_t next_len = 0;
    std::shared_ptr<const void> keep_next;
  };
  Piece peek(Reader* r);
  // `n` bytes of the piece were sent; ignored when the ring has moved `r` since.
  void consumed(Reader* r, const Piece& p, uint64_t n);
  // Waits up to `ns` for bytes for `r`, a move of `r` or the close; false
  // when the time ran out with none of them.
  bool wait(Reader* r, long ns);
  // Moves of `r` since the last call (with their bytes and the last target).
  struct Moves {
    uint64_t count = 0, bytes = 0, seq = 0;
  };
  Moves take_moves(Reader* r);

  // All a player's thread needs for one step, under one lock: `sent` bytes of
  // `last` went out (as `consumed`; 0: none), then the moves to report, the
  // next piece, what is unread and whether the ring is closed.
  struct Look {
    Moves moves;
    Piece piece;
    uint64_t unread = 0;
    bool closed = false;
  };
  Look look(Reader* r, const Piece& last, uint64_t sent);

  bool closed() const;
  uint64_t unread(const Reader* r) const;
  uint64_t held() const;
  // Unread bytes of the reader furthest ahead (0 without readers).
  uint64_t lead_unread() const;
  uint64_t end() const;
  size_t readers() const;

 private:
  struct Start {
    uint64_t offset;
    uint64_t seq;
    std::shared_ptr<const std::string> init;
    bool carries_init;
  };

  void trim_locked();
  Piece peek_locked(Reader* r) const;
  void consumed_locked(Reader* r, const Piece& p, uint64_t n);
  Moves take_moves_locked(Reader* r);
  uint64_t unread_locked(const Reader* r) const;
  // Moves readers behind `new_base` to the oldest start at or after it.
  void move_behind_locked(uint64_t new_base);
  void place_locked(Reader* r, const Start& s, std::shared_ptr<const std::string> prefix);
  const Start* start_at_or_after_locked(uint64_t offset) const;

  const uint64_t max_bytes_;
  mutable pthread_mutex_t mutex_;
  pthread_cond_t changed_;
  std::deque<std::shared_ptr<Block>> blocks_;
  std::deque<Start> starts_;
  std::vector<std::unique_ptr<Reader>> readers_;
  uint64_t base_ = 0;
  uint64_t end_ = 0;
  bool closed_ = false;
};
