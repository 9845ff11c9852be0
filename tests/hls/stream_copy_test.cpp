/*
 * Drives ResourceStream::copy_loop, which moves bytes from a CBuffer to the client through
 * write_fn. Here write_fn and the clock are replaced by functions that record each call. The tests
 * pin down the write size limit and resending what a short write left. They also cover ending on a
 * failed write, on more than 15 seconds without data, and on a failed buffer allocation. write_fn
 * gets no context, so g_client is global and reset before each case.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "buffer/cbuffer.h"
#include "resources/resource_stream.h"
#include "support/log_capture.h"

namespace {

// What the client socket saw; the write stand-ins have no context argument.
struct Client {
  std::vector<size_t> asked;        // length of each write call
  std::vector<uint64_t> cbuff_kib;  // the statistic at each write
  std::string got;
  size_t take = 0;  // bytes a write accepts, 0 = all
  Stats* stats = nullptr;
};
Client g_client;

// Accepts all of len, or at most take bytes, and returns the count, so the loop must resend the
// rest.
ssize_t client_write(int, const void* data, size_t len) {
  g_client.asked.push_back(len);
  g_client.cbuff_kib.push_back(g_client.stats->cbuff_size);
  const size_t n = g_client.take == 0 ? len : std::min(len, g_client.take);
  g_client.got.append(static_cast<const char*>(data), n);
  return static_cast<ssize_t>(n);
}

// Fails every write as a socket with a departed peer would: -1 with EPIPE.
ssize_t gone_write(int, const void*, size_t len) {
  g_client.asked.push_back(len);
  errno = EPIPE;
  return -1;
}

std::atomic<long> g_seconds{0};
std::atomic<int> g_clock_reads{0};
// Each read is one second past the last and is counted, so the read count measures how long the
// loop waited.
struct timespec counting_clock() {
  ++g_clock_reads;
  struct timespec ts {};
  ts.tv_sec = ++g_seconds;
  return ts;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The i/251 term shifts the 256-byte cycle of i*7, so bytes sent from the wrong offset are
  // unlikely to compare equal.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

class StreamCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    g_client = Client();
    g_client.stats = &stats;
    buf.empty_wait_ns = 1000000;
    rs.timing.idle_pause = std::chrono::milliseconds(1);
    rs.write_fn = &client_write;
  }
  Stats stats;
  CBuffer buf;
  // True by default, so copy_loop returns once the buffer is drained.
  std::atomic<bool> finished{true};
  ResourceStream rs{nullptr, -1, 1 << 20, &stats, 0};
};

struct CopyCase {
  size_t bytes;
  size_t take;
  std::vector<size_t> asked;
  uint64_t first_kib;
};

TEST_F(StreamCopy, DrainsInWritesOfAtMost131071AndKeepsWhatAWriteLeft) {
  // 300000 bytes go as 131071 + 131071 + 37858; with take 100000 each call sends 100000, so the
  // third asks for the last 100000. first_kib is buffered bytes in whole KiB: 300000 / 1024 gives
  // 292, 1023 gives 0.
  const std::vector<CopyCase> cases = {
      {300000, 0, {131071, 131071, 37858}, 292},
      {300000, 100000, {131071, 131071, 100000}, 292},
      {1024, 0, {1024}, 1},
      {1023, 0, {1023}, 0},
      {1023, 1000, {1023, 23}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes, take " + std::to_string(c.take));
    g_client = Client();
    g_client.stats = &stats;
    g_client.take = c.take;
    const std::string data = pattern(c.bytes);
    CBuffer fresh;  // the bytes start a block of their own
    fresh.write(data.data(), data.size());
    rs.copy_loop(&fresh, finished, rs.timing.clock().tv_sec);
    EXPECT_EQ(g_client.asked, c.asked);
    ASSERT_FALSE(g_client.cbuff_kib.empty());
    EXPECT_EQ(g_client.cbuff_kib[0], c.first_kib);
    EXPECT_TRUE(g_client.got == data);
    EXPECT_EQ(fresh.size.load(), 0u);
  }
}

TEST_F(StreamCopy, FailedWriteEndsTheStreamWithTheBytesUnconsumed) {
  rs.write_fn = &gone_write;
  const std::string data = pattern(5000);
  buf.write(data.data(), data.size());
  finished = false;
  LogCapture cap;
  rs.copy_loop(&buf, finished, rs.timing.clock().tv_sec);
  EXPECT_EQ(g_client.asked, std::vector<size_t>{5000});
  EXPECT_EQ(buf.size.load(), 5000u);
  EXPECT_TRUE(cap.all().empty());
}

TEST_F(StreamCopy, EndsWhenTheClockHasMovedOnByMoreThan15SecondsWithoutData) {
  rs.timing.clock = &counting_clock;
  g_seconds = 100;
  g_clock_reads = 0;
  finished = false;
  LogCapture cap;
  rs.copy_loop(&buf, finished, 100);
  // 101 .. 115 are within the limit, 116 is past it.
  EXPECT_EQ(g_clock_reads.load(), 16);
  EXPECT_EQ(cap.err(), std::vector<std::string>{"no data for long time, closing stream"});
  EXPECT_TRUE(g_client.asked.empty());
}

TEST_F(StreamCopy, AWriteRestartsTheNoDataClock) {
  rs.timing.clock = &counting_clock;
  g_seconds = 100;
  g_clock_reads = 0;
  finished = false;
  const std::string data = pattern(10);
  buf.write(data.data(), data.size());
  LogCapture cap;
  // The write at 101 sets the last-data time; 102 .. 116 are within the limit.
  rs.copy_loop(&buf, finished, 100);
  // One read at the write (101), then 102 through 117, the first more than 15 s after 101.
  EXPECT_EQ(g_clock_reads.load(), 17);
  EXPECT_TRUE(g_client.got == data);
}

TEST_F(StreamCopy, LostBufferBytesEndTheStreamAtOnce) {
  const std::string data = pattern(5000);
  buf.write(data.data(), data.size());
  // The allocation is lost with data queued, and the loop must stop before writing any of it.
  buf.alloc_failed = true;
  finished = false;
  LogCapture cap;
  rs.copy_loop(&buf, finished, rs.timing.clock().tv_sec);
  EXPECT_TRUE(g_client.asked.empty());
  EXPECT_EQ(cap.err(), std::vector<std::string>{"buffer allocation failed, closing stream"});
}

}  // namespace
