#include "buffer/cbuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "buffer/block_storage.h"
#include "support/buffer_drain.h"
#include "support/log_capture.h"

namespace {

// Byte i of the test stream; cheap to recompute on the reading side.
char pattern(uint64_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

std::string pattern_bytes(uint64_t from, uint64_t n) {
  std::string s(n, '\0');
  for (uint64_t i = 0; i < n; ++i) s[i] = pattern(from + i);
  return s;
}


int blocks(const CBuffer& b) {
  int n = 0;
  for (cblock* c = b.head; c; c = c->next) ++n;
  return n;
}

class CBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { buf.empty_wait_ns = 1000000; }  // 1 ms
  CBuffer buf;
};

TEST_F(CBufferTest, WriteOfZeroBytesStartsTheFirstBlockOnly) {
  EXPECT_EQ(buf.write("x", 0), 0u);
  ASSERT_NE(buf.head.load(), nullptr);
  EXPECT_EQ(buf.head.load(), buf.tail.load());
  EXPECT_EQ(buf.size, 0u);
  EXPECT_EQ(buf.head.load()->end, BLOCK_SIZE);
}

TEST_F(CBufferTest, WriteOneByteOverABlockStartsASecondBlock) {
  std::string data = pattern_bytes(0, BLOCK_SIZE + 1);
  EXPECT_EQ(buf.write(data.data(), data.size()), data.size());
  EXPECT_EQ(buf.size, BLOCK_SIZE + 1);
  ASSERT_EQ(blocks(buf), 2);
  EXPECT_EQ(buf.head.load()->write_pos, BLOCK_SIZE);
  EXPECT_EQ(buf.tail.load()->write_pos, 1u);
  EXPECT_EQ(drain(buf), data);
}

TEST_F(CBufferTest, ABlockFilledExactlyGetsItsSuccessorAtTheNextWriterCall) {
  std::string data = pattern_bytes(0, BLOCK_SIZE);
  buf.write(data.data(), data.size());
  EXPECT_EQ(blocks(buf), 1);
  char* p;
  EXPECT_EQ(buf.write_get_available(&p), BLOCK_SIZE);
  EXPECT_EQ(blocks(buf), 2);
  EXPECT_EQ(p, buf.tail.load()->data);
}

TEST_F(CBufferTest, InPlaceWriteGivesAlignedRoomAndNotifyFillingABlockAppendsOne) {
  char* p;
  ASSERT_EQ(buf.write_get_available(&p), BLOCK_SIZE);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  memset(p, 'a', 100);
  buf.write_notify_written(100);
  EXPECT_EQ(buf.size, 100u);
  ASSERT_EQ(buf.write_get_available(&p), BLOCK_SIZE - 100);
  memset(p, 'b', BLOCK_SIZE - 100);
  buf.write_notify_written(BLOCK_SIZE - 100);
  EXPECT_EQ(blocks(buf), 2);
  EXPECT_EQ(drain(buf), std::string(100, 'a') + std::string(BLOCK_SIZE - 100, 'b'));
}

TEST_F(CBufferTest, EarlyClosedAndEmptyBlocksAreSkippedAndReleased) {
  buf.write("abc", 3);
  char* p;
  ASSERT_EQ(buf.write_get_available_newblock(&p), BLOCK_SIZE);
  ASSERT_EQ(buf.write_get_available_newblock(&p), BLOCK_SIZE);
  memcpy(p, "defg", 4);
  buf.write_notify_written(4);
  ASSERT_EQ(blocks(buf), 3);
  cblock* first = buf.head;
  EXPECT_EQ(first->end, 3u);
  EXPECT_EQ(first->next.load()->end, 0u);

  char* r;
  ASSERT_EQ(buf.read_get_available(&r), 3u);
  EXPECT_EQ(std::string(r, 3), "abc");
  buf.read_notify_read(3);
  EXPECT_EQ(blocks(buf), 2);  // the closed block went as soon as it was read
  // The empty block is passed over; no 0 while data follows it.
  ASSERT_EQ(buf.read_get_available(&r), 4u);
  EXPECT_EQ(std::string(r, 4), "defg");
  EXPECT_EQ(blocks(buf), 1);
  buf.read_notify_read(4);
  EXPECT_EQ(buf.size, 0u);
}

TEST_F(CBufferTest, CopyingReadCrossesFullAndClosedBlocks) {
  std::string a = pattern_bytes(0, BLOCK_SIZE);
  buf.write(a.data(), a.size());
  char* p;
  buf.write_get_available(&p);
  buf.write_get_available_newblock(&p);  // closes an empty block
  memcpy(p, "tail", 4);
  buf.write_notify_written(4);
  std::string got(BLOCK_SIZE + 10, '\0');
  ASSERT_EQ(buf.read(&got[0], got.size()), BLOCK_SIZE + 4);
  got.resize(BLOCK_SIZE + 4);
  EXPECT_EQ(got, a + "tail");
  EXPECT_EQ(buf.size, 0u);
  EXPECT_EQ(buf.read(&got[0], 1), 0u);
}

TEST_F(CBufferTest, ReleaseOfTheLastBlock) {
  // A full block read to its end goes at once, and the list is empty again.
  std::string a = pattern_bytes(0, BLOCK_SIZE);
  buf.write(a.data(), a.size());
  EXPECT_EQ(drain(buf), a);
  EXPECT_EQ(buf.head.load(), nullptr);
  EXPECT_EQ(buf.tail.load(), nullptr);
  // The next writer call works as on a fresh buffer.
  buf.write("xy", 2);
  ASSERT_NE(buf.head.load(), nullptr);
  EXPECT_EQ(buf.head.load(), buf.tail.load());
  // A block that is not full stays after being read out: the writer owns it.
  EXPECT_EQ(drain(buf), "xy");
  EXPECT_EQ(buf.head.load(), buf.tail.load());
  ASSERT_NE(buf.head.load(), nullptr);
  buf.write("z", 1);
  EXPECT_EQ(drain(buf), "z");
}

TEST_F(CBufferTest, ReadOnAnEmptyBufferWaitsOnceAndSeesBytesWrittenMeanwhile) {
  char* p;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(buf.read_get_available(&p), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1));

  // A long wait that the writer's commit cuts short: the reader does not sit
  // out the whole wait once bytes are there.
  buf.empty_wait_ns = 20000000000L;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    buf.write("late", 4);
  });
  t0 = std::chrono::steady_clock::now();
  uint64_t n = buf.read_get_available(&p);
  auto waited = std::chrono::steady_clock::now() - t0;
  writer.join();
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(std::string(p, 4), "late");
  EXPECT_LT(waited, std::chrono::seconds(10));

  // In-place commits wake the reader the same way.
  buf.read_notify_read(4);
  std::thread writer2([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char* w;
    uint64_t room = buf.write_get_available(&w);
    ASSERT_GE(room, 3u);
    memcpy(w, "abc", 3);
    buf.write_notify_written(3);
  });
  t0 = std::chrono::steady_clock::now();
  n = buf.read_get_available(&p);
  waited = std::chrono::steady_clock::now() - t0;
  writer2.join();
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(std::string(p, 3), "abc");
  EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST_F(CBufferTest, CleanReleasesEveryBlockAndIsHarmlessWhenEmpty) {
  buf.clean();
  std::string a = pattern_bytes(0, 3 * BLOCK_SIZE + 7);
  buf.write(a.data(), a.size());
  EXPECT_EQ(blocks(buf), 4);
  buf.clean();
  EXPECT_EQ(buf.head.load(), nullptr);
  EXPECT_EQ(buf.tail.load(), nullptr);
}

// Storage for the first `budget` blocks, then nothing.
int alloc_budget = 0;
void* budget_alloc(size_t n) { return alloc_budget-- > 0 ? block_storage_alloc(n) : nullptr; }

TEST_F(CBufferTest, FailedBlockAllocationLeavesTheWriterWithoutRoom) {
  LogCapture cap;
  alloc_budget = 1;
  buf.alloc_data = budget_alloc;
  std::string a = pattern_bytes(0, BLOCK_SIZE + 1000);
  EXPECT_EQ(buf.write(a.data(), a.size()), BLOCK_SIZE);
  EXPECT_TRUE(buf.alloc_failed);
  EXPECT_EQ(cap.err(), std::vector<std::string>{"CBUFF: Unable to allocate mem for cblock data"});
  EXPECT_EQ(blocks(buf), 1);

  // Later writer calls get no room, even once memory would be there again.
  alloc_budget = 10;
  char* p = reinterpret_cast<char*>(1);
  EXPECT_EQ(buf.write_get_available(&p), 0u);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(buf.write_get_available_newblock(&p), 0u);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(buf.new_block(), nullptr);
  EXPECT_EQ(buf.write("x", 1), 0u);
  EXPECT_EQ(buf.size, BLOCK_SIZE);
  // What was stored is still readable.
  EXPECT_EQ(drain(buf), a.substr(0, BLOCK_SIZE));
}

TEST_F(CBufferTest, ReleasedStorageIsReusedForTheNextBlock) {
  alloc_budget = 1;
  buf.alloc_data = budget_alloc;
  std::string a = pattern_bytes(0, BLOCK_SIZE);
  ASSERT_EQ(buf.write(a.data(), a.size()), BLOCK_SIZE);
  char* first = buf.head.load()->data;
  EXPECT_EQ(drain(buf), a);
  EXPECT_EQ(buf.head.load(), nullptr);

  // No storage left to allocate: the next block must take the released one.
  std::string b = pattern_bytes(7, 1000);
  ASSERT_EQ(buf.write(b.data(), b.size()), b.size());
  EXPECT_FALSE(buf.alloc_failed);
  EXPECT_EQ(buf.head.load()->data, first);
  EXPECT_EQ(drain(buf), b);
}

// Blocks drained from one buffer carry the next buffer's bytes, up to sixteen
// of them; the rest, and with the last buffer those kept too, go back to the
// system.
TEST(CBufferStorage, DrainedBlocksServeOtherBuffersAndLeaveWithTheLast) {
  ASSERT_EQ(block_storage_kept_bytes(), 0u);
  {
    CBuffer a;
    std::string bytes = pattern_bytes(3, 20 * BLOCK_SIZE);
    ASSERT_EQ(a.write(bytes.data(), bytes.size()), bytes.size());
    std::vector<char*> used;
    for (cblock* b = a.head; b; b = b->next) used.push_back(b->data);
    EXPECT_EQ(drain(a), bytes);
    // One block stays with `a` as its spare; sixteen of the other nineteen are kept.
    EXPECT_EQ(block_storage_kept_bytes(), 16 * BLOCK_SIZE);
    {
      CBuffer b;
      std::string more = pattern_bytes(5, 2 * BLOCK_SIZE);
      ASSERT_EQ(b.write(more.data(), more.size()), more.size());
      for (cblock* k = b.head; k; k = k->next)
        EXPECT_NE(std::find(used.begin(), used.end(), k->data), used.end());
      EXPECT_EQ(block_storage_kept_bytes(), 14 * BLOCK_SIZE);
      EXPECT_EQ(drain(b), more);
    }
    EXPECT_EQ(block_storage_kept_bytes(), 16 * BLOCK_SIZE);
  }
  EXPECT_EQ(block_storage_kept_bytes(), 0u);
}

// A writer in all three ways and a reader in both ways, concurrently; with
// `hold`, a filter holds back the last partial 188 bytes of each write (as the
// MPEG-TS rewriter does), so the bytes are published by the held-back path.
void move_a_stream(uint64_t total, bool hold) {
  CBuffer buf;
  buf.empty_wait_ns = 100000;
  if (hold) buf.filter = [](char*, uint64_t n, bool final) { return final ? n : n - n % 188; };
  std::thread writer([&] {
    std::vector<char> chunk(200000);
    uint64_t pos = 0;
    for (unsigned step = 0; pos < total; ++step) {
      uint64_t n = std::min<uint64_t>(total - pos, 1 + (step * 7919u) % 150000u);
      char* p;
      uint64_t room;
      switch (step % 3) {
        case 0:  // copy in
          for (uint64_t i = 0; i < n; ++i) chunk[i] = pattern(pos + i);
          buf.write(chunk.data(), n);
          break;
        case 1:  // in place, as plain bodies are received
          room = buf.write_get_available(&p);
          n = std::min(n, room);
          for (uint64_t i = 0; i < n; ++i) p[i] = pattern(pos + i);
          buf.write_notify_written(n);
          break;
        default:  // in place with a minimum room, as decryption does
          room = buf.write_get_available(&p);
          if (room < n + 32) room = buf.write_get_available_newblock(&p);
          for (uint64_t i = 0; i < n; ++i) p[i] = pattern(pos + i);
          buf.write_notify_written(n);
      }
      pos += n;
    }
    if (hold) buf.flush_held();
  });

  uint64_t pos = 0, mismatches = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  std::vector<char> dst(70000);
  for (unsigned step = 0; pos < total && std::chrono::steady_clock::now() < deadline; ++step) {
    if (step % 4 == 3) {
      uint64_t n = buf.read(dst.data(), dst.size());
      for (uint64_t i = 0; i < n; ++i) mismatches += dst[i] != pattern(pos + i);
      pos += n;
      continue;
    }
    char* p;
    uint64_t n = buf.read_get_available(&p);
    n = std::min<uint64_t>(n, 131071);
    for (uint64_t i = 0; i < n; ++i) mismatches += p[i] != pattern(pos + i);
    buf.read_notify_read(n);
    pos += n;
  }
  writer.join();
  EXPECT_EQ(pos, total);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(buf.size, 0u);
  buf.clean();
}

TEST(CBufferConcurrency, WriterAndReaderMoveAStreamUnchanged) { move_a_stream(384ull << 20, false); }

// The writer decides whether a block is full before it stores its new end of
// data: from that store on the reader may read the block out and free it.
TEST(CBufferConcurrency, HeldBackBytesMoveUnchangedToo) { move_a_stream(128ull << 20, true); }

}  // namespace
