/*
 * Tests for SharedRing, a byte ring that holds one live stream for several readers. The writer
 * marks each segment with segment_start and then appends its bytes, and each reader pulls pieces
 * with peek or look and reports what it sent with consumed. Joining with true starts a reader at
 * the third-newest held segment start; the readers joined with false here join before any bytes
 * and read from the first. When the byte bound pushes old bytes out from under a reader, it is
 * moved to the oldest held segment start, and take_moves reports that skip once. Init sections
 * recorded per segment go in front of a reader's bytes where it did not get them from the stream.
 */
#include "buffer/shared_ring.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Segment `seq` of the test stream: `len` bytes that name it.
std::string segment(uint64_t seq, size_t len) {
  // Every byte is seq's letter, and then the first is overwritten with seq's last digit, so
  // segment 12 is "2" followed by 'm's and cannot be mistaken for segment 2.
  std::string s(len, static_cast<char>('a' + seq % 26));
  s[0] = static_cast<char>('0' + seq % 10);
  return s;
}

void add_segment(SharedRing* ring, uint64_t seq, size_t len, std::shared_ptr<const std::string> init = nullptr,
                 bool carries = false) {
  // segment_start comes first so the appended bytes count as segment seq, a start that a joiner or
  // a moved reader can land on. init is the init section in force for it, and carries says the
  // bytes themselves begin with one.
  ring->segment_start(seq, std::move(init), carries);
  const std::string s = segment(seq, len);
  ring->append(s.data(), s.size());
}

// Everything `r` can send now, sent at once.
std::string drain(SharedRing* ring, SharedRing::Reader* r) {
  std::string got;
  // The cap keeps a ring that never returns an empty piece from hanging the test. Each pass takes
  // one piece and marks all of it sent, so the loop ends at the first empty peek.
  for (int i = 0; i < 100000; ++i) {
    const SharedRing::Piece p = ring->peek(r);
    if (p.len == 0) break;
    got.append(p.data, p.len);
    ring->consumed(r, p, p.len);
  }
  return got;
}

std::string segments(uint64_t from, uint64_t to, size_t len) {
  std::string s;
  for (uint64_t q = from; q <= to; ++q) s += segment(q, len);
  return s;
}

TEST(SharedRing, AJoinerStartsAtTheThirdNewestSegmentOrTheOldestWhenFewer) {
  struct Row {
    const char* name;
    int held;            // segments appended before the join
    uint64_t first_seq;  // where the joiner starts
  } rows[] = {{"one", 1, 0}, {"two", 2, 0}, {"three", 3, 0}, {"five", 5, 2}, {"nine", 9, 6}};
  for (const Row& row : rows) {
    SharedRing ring(1 << 20);
    SharedRing::Reader* first = ring.join(false);
    // A bound of 1 MiB is far above nine segments of 1000 bytes, so nothing is dropped and first
    // keeps every byte.
    for (int q = 0; q < row.held; ++q) add_segment(&ring, q, 1000);
    SharedRing::Reader* joiner = ring.join(true);
    EXPECT_TRUE(drain(&ring, joiner) == segments(row.first_seq, row.held - 1, 1000)) << row.name;
    // The first player has every byte from the first one.
    EXPECT_TRUE(drain(&ring, first) == segments(0, row.held - 1, 1000)) << row.name;
  }
}

TEST(SharedRing, CaughtUpPlayersLeaveTheNewestThreeSegmentsHeldAndNoMore) {
  SharedRing ring(1 << 20);
  SharedRing::Reader* r = ring.join(false);
  for (int q = 0; q < 8; ++q) {
    add_segment(&ring, q, 5000);
    drain(&ring, r);
  }
  // Every drained segment lies behind the only reader, yet the ring keeps the newest three (15000
  // bytes) so that a joiner can still start at the third-newest, here 5.
  EXPECT_EQ(ring.held(), 3 * 5000u);
  EXPECT_EQ(ring.unread(r), 0u);
  EXPECT_TRUE(drain(&ring, ring.join(true)) == segments(5, 7, 5000));
}

TEST(SharedRing, AStalledPlayerIsMovedToTheOldestStartHeldWithTheBytesSkipped) {
  // Bound of 2.5 segments: every new segment pushes the oldest out.
  SharedRing ring(25000);
  SharedRing::Reader* stalled = ring.join(false);
  SharedRing::Reader* reader = ring.join(false);
  add_segment(&ring, 10, 10000);
  add_segment(&ring, 11, 10000);
  EXPECT_EQ(ring.take_moves(stalled).count, 0u);
  add_segment(&ring, 12, 10000);  // the first 5000 bytes of 10 go
  // The move lands on 11, the oldest start still held, and counts all 10000 bytes of 10 as skipped
  // even though only half of them were dropped.
  const SharedRing::Moves m = ring.take_moves(stalled);
  EXPECT_EQ(m.count, 1u);
  EXPECT_EQ(m.bytes, 10000u);
  EXPECT_EQ(m.seq, 11u);
  EXPECT_EQ(ring.take_moves(stalled).count, 0u) << "reported once";
  // held stays at the bound because the tail of 10 is still stored; it just cannot be a starting
  // point.
  EXPECT_EQ(ring.held(), 25000u);
  EXPECT_TRUE(drain(&ring, stalled) == segments(11, 12, 10000));
  // The other player was moved too: it read nothing either.
  EXPECT_EQ(ring.take_moves(reader).count, 1u);
}

TEST(SharedRing, APlayerResumesExactlyWhereItPausedWhileItsBytesAreHeld) {
  SharedRing ring(1 << 20);
  SharedRing::Reader* paused = ring.join(false);
  SharedRing::Reader* live = ring.join(false);
  std::string want;
  for (int q = 0; q < 20; ++q) {
    add_segment(&ring, q, 20000);
    want += segment(q, 20000);
    drain(&ring, live);
  }
  // 20 segments of 20000 make 400000 bytes, which is under the bound, so paused keeps its place;
  // lead_unread is 0 here because live has drained everything.
  EXPECT_EQ(ring.unread(paused), 400000u);
  EXPECT_EQ(ring.lead_unread(), 0u);
  EXPECT_TRUE(drain(&ring, paused) == want);
  EXPECT_EQ(ring.take_moves(paused).count, 0u);
}

TEST(SharedRing, ASendBegunBeforeAMoveDoesNotAdvanceThePlayer) {
  SharedRing ring(15000);
  SharedRing::Reader* r = ring.join(false);
  add_segment(&ring, 0, 10000);
  const SharedRing::Piece p = ring.peek(r);
  ASSERT_GT(p.len, 0u);
  add_segment(&ring, 1, 10000);  // moves r to segment 1 while the piece is out
  // The stale piece belongs to segment 0, where r no longer stands, so consumed ignores it instead
  // of skipping 10000 bytes of segment 1.
  ring.consumed(r, p, p.len);
  EXPECT_TRUE(drain(&ring, r) == segment(1, 10000));
  // The piece's storage stayed valid for its sender.
  EXPECT_EQ(std::string(p.data, 10), segment(0, 10000).substr(0, 10));
}

TEST(SharedRing, ASegmentLargerThanTheBoundSendsAMovedPlayerToTheNextStart) {
  SharedRing ring(30000);
  SharedRing::Reader* r = ring.join(false);
  add_segment(&ring, 0, 1000);
  // 51000 bytes against a bound of 30000 leave no held segment start for r, so r has nothing to
  // read and, not having landed anywhere yet, reports no move.
  add_segment(&ring, 1, 50000);
  EXPECT_EQ(ring.unread(r), 0u);
  EXPECT_EQ(ring.take_moves(r).count, 0u) << "reported once placed";
  add_segment(&ring, 2, 1000);
  const SharedRing::Moves m = ring.take_moves(r);
  EXPECT_EQ(m.count, 1u);
  // Once segment 2 starts, r lands on it, and the single move counts all 1000 + 50000 bytes it
  // skipped.
  EXPECT_EQ(m.bytes, 51000u);
  EXPECT_EQ(m.seq, 2u);
  EXPECT_TRUE(drain(&ring, r) == segment(2, 1000));
}

TEST(SharedRing, TheInitSectionInForceGoesFirstWhereTheRingHasNotGotIt) {
  auto init_a = std::make_shared<const std::string>("INIT-A");
  auto init_b = std::make_shared<const std::string>("INIT-B");
  SharedRing ring(1 << 20);
  SharedRing::Reader* first = ring.join(false);
  // The engine writes an init section into the stream when it changes.
  ring.segment_start(0, nullptr, true);
  ring.append("INIT-A", 6);
  ring.append(segment(0, 100).data(), 100);
  for (int q = 1; q < 5; ++q) add_segment(&ring, q, 100, init_a);
  // The joiner lands on segment 2, which does not carry the section, so the init_a recorded with
  // it goes first.
  EXPECT_TRUE(drain(&ring, ring.join(true)) == "INIT-A" + segments(2, 4, 100));
  ring.segment_start(5, nullptr, true);
  ring.append("INIT-B", 6);
  ring.append(segment(5, 100).data(), 100);
  add_segment(&ring, 6, 100, init_b);
  // Third-newest is segment 4, under the old init section.
  EXPECT_TRUE(drain(&ring, ring.join(true)) == "INIT-A" + segment(4, 100) + "INIT-B" + segments(5, 6, 100));
  // first reads both sections where they sit in the stream, so nothing extra is put in front.
  EXPECT_TRUE(drain(&ring, first) == "INIT-A" + segments(0, 4, 100) + "INIT-B" + segments(5, 6, 100));
}

TEST(SharedRing, AMovedPlayerGetsTheInitSectionAgainOnlyWhenItSkippedANewOne) {
  auto init_a = std::make_shared<const std::string>("INIT-A");
  auto init_b = std::make_shared<const std::string>("INIT-B");
  {
    SharedRing ring(250);
    SharedRing::Reader* r = ring.join(false);
    for (int q = 0; q < 4; ++q) add_segment(&ring, q, 100, init_a);
    // 400 bytes against 250 cause two drops: the first moves r to 1, the second to 2.
    EXPECT_EQ(ring.take_moves(r).count, 2u);
    EXPECT_TRUE(drain(&ring, r) == segments(2, 3, 100)) << "same init section: not again";
  }
  {
    SharedRing ring(250);
    SharedRing::Reader* r = ring.join(false);
    add_segment(&ring, 0, 100, init_a);
    ring.segment_start(1, nullptr, true);
    ring.append("INIT-B", 6);
    // 6 + 94 keeps segment 1 at 100 bytes like the others, so the drops fall at the same points as
    // in the first block.
    ring.append(segment(1, 94).data(), 94);
    add_segment(&ring, 2, 100, init_b);
    add_segment(&ring, 3, 100, init_b);
    // Moved to segment 1 first, which begins with the new init section, then past it.
    EXPECT_EQ(ring.take_moves(r).count, 2u);
    EXPECT_TRUE(drain(&ring, r) == "INIT-B" + segments(2, 3, 100)) << "the new one was skipped";
  }
}

TEST(SharedRing, AWaitingPlayerWakesForBytesAndForTheClose) {
  SharedRing ring(1 << 20);
  SharedRing::Reader* r = ring.join(false);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    add_segment(&ring, 0, 100);
    ring.close();
  });
  std::string got;
  // The loop stops once the ring is closed and r has nothing left; each wait lasts at most 10 ms,
  // and 500 rounds bound the test.
  for (int i = 0; i < 500 && !(ring.closed() && ring.unread(r) == 0); ++i) {
    ring.wait(r, 10000000L);
    got += drain(&ring, r);
  }
  writer.join();
  EXPECT_TRUE(got == segment(0, 100));
  EXPECT_TRUE(ring.closed());
  EXPECT_TRUE(ring.wait(r, 1000000000L)) << "a closed ring does not keep a player waiting";
  SharedRing idle(1000);
  // A ring that has had nothing appended and is not closed lets the 1 ms wait run out, and wait
  // returns false.
  EXPECT_FALSE(idle.wait(idle.join(false), 1000000L)) << "nothing came";
}

TEST(SharedRing, APieceOffersTheBytesOfTheNextBlockForOneSend) {
  SharedRing ring(1 << 20);
  SharedRing::Reader* r = ring.join(false);
  const uint64_t len = SharedRing::kBlock + 1000;
  add_segment(&ring, 0, len);
  SharedRing::Piece p = ring.peek(r);
  // A piece never crosses a block end, so kBlock + 1000 bytes come as a full block in data and the
  // remaining 1000 in next.
  ASSERT_EQ(p.len, SharedRing::kBlock);
  ASSERT_EQ(p.next_len, 1000u);
  EXPECT_TRUE(std::string(p.data, p.len) + std::string(p.next, p.next_len) == segment(0, len));
  // consumed accepts a count past p.len that covers next's bytes as well, so one call records the
  // whole send.
  ring.consumed(r, p, len);
  EXPECT_EQ(ring.unread(r), 0u);
  // Nothing follows a piece that ends before its block does.
  add_segment(&ring, 1, 10);
  p = ring.peek(r);
  EXPECT_EQ(p.len, 10u);
  EXPECT_EQ(p.next_len, 0u);
}

// A player's step under one lock: the bytes of the last piece sent, then what
// to report, send and show.
TEST(SharedRing, OneLookPerSendTakesTheSentBytesAndGivesMovesPieceUnreadAndClose) {
  SharedRing ring(15000);
  SharedRing::Reader* r = ring.join(false);
  add_segment(&ring, 0, 10000);
  // An empty piece with a count of 0 stands for no previous send, so this look only reads the
  // state.
  SharedRing::Look l = ring.look(r, SharedRing::Piece(), 0);
  EXPECT_EQ(l.moves.count, 0u);
  EXPECT_EQ(l.piece.len, 10000u);
  EXPECT_EQ(l.unread, 10000u);
  EXPECT_FALSE(l.closed);

  add_segment(&ring, 1, 10000);  // moves r on while the piece is out
  // Segment 1 pushed segment 0 past the 15000 bound, so the sent count of the old piece is dropped
  // and the look reports the move and offers segment 1 instead.
  l = ring.look(r, l.piece, l.piece.len);
  EXPECT_EQ(l.moves.count, 1u);
  EXPECT_EQ(l.moves.bytes, 10000u);
  EXPECT_EQ(l.moves.seq, 1u);
  EXPECT_TRUE(std::string(l.piece.data, l.piece.len) == segment(1, 10000)) << "the stale send did not count";

  // A partial send advances by exactly its count: 4000 of 10000 leaves 6000 unread.
  l = ring.look(r, l.piece, 4000);
  EXPECT_EQ(l.moves.count, 0u);
  EXPECT_EQ(l.unread, 6000u);
  EXPECT_TRUE(std::string(l.piece.data, l.piece.len) == segment(1, 10000).substr(4000));

  // Bytes appended without waking anyone are there for the next look.
  ring.append("tail", 4, false);
  l = ring.look(r, l.piece, 6000);
  EXPECT_TRUE(std::string(l.piece.data, l.piece.len) == "tail");

  ring.close();
  // After the close and the last 4 bytes sent, the look has no piece, nothing unread and closed
  // set, which is what ends a player's loop.
  l = ring.look(r, l.piece, 4);
  EXPECT_EQ(l.piece.len, 0u);
  EXPECT_EQ(l.unread, 0u);
  EXPECT_TRUE(l.closed);
}

}  // namespace
