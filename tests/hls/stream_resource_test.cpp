/*
 * Exercises ResourceStream between buffer and player. It tests copy_loop with a write function and
 * clock that record each call, and noticing a player that closes or resets its TCP connection
 * while nothing is queued. It also tests a writer that finishes right after committing its last
 * bytes, and serve() on a socket pair when a stream cannot start. write_fn gets no context, so
 * g_client is global and each case resets it and points it at its Stats. The serve() cases compare
 * everything the client read with a fixed HTTP head, and the stream's own error lines in order.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "buffer/cbuffer.h"
#include "resources/resource_stream.h"
#include "support/fake_upstream.h"
#include "support/hls_fixture.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "upstream/ucurl.h"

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

// Takes all of len, or at most take bytes, and returns the count, so the loop must resend what is
// left.
ssize_t client_write(int, const void* data, size_t len) {
  g_client.asked.push_back(len);
  g_client.cbuff_kib.push_back(g_client.stats->cbuff_size);
  const size_t n = g_client.take == 0 ? len : std::min(len, g_client.take);
  g_client.got.append(static_cast<const char*>(data), n);
  return static_cast<ssize_t>(n);
}

// Fails like a socket whose peer is gone: -1 with EPIPE.
ssize_t gone_write(int, const void*, size_t len) {
  g_client.asked.push_back(len);
  errno = EPIPE;
  return -1;
}

std::atomic<long> g_seconds{0};
std::atomic<int> g_clock_reads{0};
// Each read is one second past the last and is counted, so the read count measures the wait.
struct timespec counting_clock() {
  ++g_clock_reads;
  struct timespec ts {};
  ts.tv_sec = ++g_seconds;
  return ts;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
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
  // 300000 bytes go as 131071 + 131071 + 37858; with take 100000 the third call asks for the last
  // 100000. first_kib is buffered bytes in whole KiB, e.g. 300000 / 1024 gives 292 and 1023 gives
  // 0.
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
  // The failed write consumed nothing and logged nothing.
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
  // The allocation is lost with data queued, and the loop stops before any write.
  buf.alloc_failed = true;
  finished = false;
  LogCapture cap;
  rs.copy_loop(&buf, finished, rs.timing.clock().tv_sec);
  EXPECT_TRUE(g_client.asked.empty());
  EXPECT_EQ(cap.err(), std::vector<std::string>{"buffer allocation failed, closing stream"});
}

struct GoneCase {
  const char* name;
  std::string sent;  // bytes the player sends after its request
  bool reset;
};

TEST_F(StreamCopy, APlayerThatLeavesIsNoticedWhileThereIsNothingToSend) {
  const std::vector<GoneCase> cases = {
      {"closed", "", false},
      {"reset", "", true},
      {"sent more, then closed", std::string(20000, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair p = tcp_pair();
    ASSERT_TRUE(p.server.valid());
    ResourceStream player(nullptr, p.server.get(), 1 << 20, &stats, 0);
    player.timing.idle_pause = std::chrono::milliseconds(1);
    player.write_fn = &client_write;
    // Bytes the server never reads; leaving with them still pending must also count as gone.
    ASSERT_TRUE(send_all(p.client.get(), c.sent));
    std::thread leaver([&] {
      // The delay lets copy_loop start waiting on the empty buffer before the client leaves.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (c.reset)
        close_with_reset(p.client);
      else
        p.client.reset();
    });
    // With finished false and buf empty, only noticing the departure, or the 15 s no-data limit,
    // ends the loop.
    finished = false;
    LogCapture cap;
    const auto start = std::chrono::steady_clock::now();
    player.copy_loop(&buf, finished, player.timing.clock().tv_sec);
    const auto took = std::chrono::steady_clock::now() - start;
    leaver.join();
    EXPECT_LT(took, std::chrono::seconds(8));  // unnoticed, the no-data end comes after 15 s
    EXPECT_EQ(cap.err(), std::vector<std::string>{"player has closed the connection, closing stream"});
  }
}

TEST_F(StreamCopy, APlayerThatSendsMoreButStaysIsNotGone) {
  TcpPair p = tcp_pair();
  ASSERT_TRUE(p.server.valid());
  ResourceStream player(nullptr, p.server.get(), 1 << 20, &stats, 0);
  ASSERT_TRUE(send_all(p.client.get(), "GET /again HTTP/1.1\r\n\r\n"));
  // Gives the request bytes time to arrive before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(player.player_gone());
  // A repeated check must give the same answer.
  EXPECT_FALSE(player.player_gone());
}

// The writer commits a stream's last bytes and finishes right away, while the
// reader keeps asking: every byte of every stream must still arrive.
TEST(StreamEnd, EveryByteOfManyShortStreamsArrives) {
  Stats stats;
  // Sizes run from 100 to 3099 bytes; for i = 1 that is 137 bytes, written as 68 then 69.
  for (int i = 0; i < 1500; ++i) {
    g_client = Client();
    g_client.stats = &stats;
    CBuffer buf;
    // Tiny waits and no idle pause keep the reader polling tightly, so its check of finished often
    // lands right after the last write.
    buf.empty_wait_ns = 1000;
    std::atomic<bool> finished{false};
    ResourceStream rs(nullptr, -1, 1 << 20, &stats, 0);
    rs.timing.idle_pause = std::chrono::milliseconds(0);
    rs.write_fn = &client_write;
    const std::string data = pattern(100 + (i * 37) % 3000);
    const size_t half = data.size() / 2;
    std::thread writer([&] {
      buf.write(data.data(), half);
      std::this_thread::yield();
      buf.write(data.data() + half, data.size() - half);
      // Set right after the second write, so the reader may see finished with bytes still queued;
      // it must send them before returning.
      finished = true;
    });
    rs.copy_loop(&buf, finished, rs.timing.clock().tv_sec);
    writer.join();
    ASSERT_EQ(g_client.got.size(), data.size()) << "stream " << i;
    ASSERT_TRUE(g_client.got == data) << "stream " << i;
  }
}

// serve() on one end of a socket pair, the client on the other.

const std::string kHead =
    "HTTP/1.0 200 Streaming...\r\nContent-Type: application/octet-stream\r\n"
    "Connection: close\r\nAllow: GET, HEAD\r\nCache-Control: no-cache\r\n"
    "Access-Control-Allow-Origin: *\r\n\r\n";
// The reply when no url is given; a stream with a url gets kHead first, even when it then fails.
const std::string kRejected =
    "HTTP/1.0 406 Invalid Request\r\nContent-Type: plain/text\r\nConnection: close\r\n"
    "Allow: GET, HEAD\r\nCache-Control: no-cache\r\nAccess-Control-Allow-Origin: *\r\n\r\n";

// Refuses every thread start with EAGAIN, as pthread_create does when out of resources.
int refuse_spawn(pthread_t*, void* (*)(void*), void*) { return EAGAIN; }
// Installed through prepare_engine, so the engine cannot start its thread.
void refuse_threads(MasterPlaylist* mpl) { mpl->spawn = &refuse_spawn; }

struct ServeCase {
  const char* name;
  bool with_url;
  bool reachable;
  bool threads_refused;
  std::string reply;
  std::vector<std::string> err;  // the stream's own lines, in order
};

TEST(StreamServe, StreamsThatCannotStartEndCleanlyAfterTheirHead) {
  FakeUpstream up;
  FakeUpstream::Reply r;
  r.body = master_playlist({{1000, up.url("/v.m3u8")}});
  up.set("/master.m3u8", r);
  r.body = media_playlist(1, 0, {up.url("/s/0.ts")}, true);
  up.set("/v.m3u8", r);
  // Short pauses between attempts keep the unreachable case quick; ucurl_timeouts_reset restores
  // them after the loop.
  ucurl_timeouts.attempt_pause_ms = 5;
  const std::vector<ServeCase> cases = {
      {"no url", false, true, false, kRejected, {}},
      {"master playlist unreachable", true, false, false, kHead,
       {"start_refreshing failed!", "mpl finish and cleanup!"}},
      {"no thread for the engine", true, true, true, kHead,
       {"unable to start refresh timer thread", "start_refreshing failed!",
        "mpl finish and cleanup!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string url = c.reachable ? up.url("/master.m3u8")
                                  : "http://127.0.0.1:" +
                                        std::to_string(FakeUpstream::refused_port()) + "/m.m3u8";
    Stats stats;
    ResourceStream rs(c.with_url ? &url : nullptr, sv[0], 1 << 20, &stats, 0);
    if (c.threads_refused) rs.prepare_engine = &refuse_threads;
    LogCapture cap;
    // serve() runs to its end on sv[0]; closing it then ends the read of sv[1] at end of file with
    // every byte sent.
    rs.serve();
    close(sv[0]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(sv[1]);
    EXPECT_EQ(got, c.reply);
    std::vector<std::string> mine;
    // Keeps only the stream's own lines, picked by prefix, so other log lines do not disturb the
    // comparison.
    for (const auto& l : cap.err())
      for (const auto& w : {"unable to start", "start_refreshing", "mpl finish"})
        if (l.rfind(w, 0) == 0) mine.push_back(l);
    EXPECT_EQ(mine, c.err);
    // start_refreshing is attempted, and logged to out, only when a url was given.
    EXPECT_EQ(cap.has_out("start_refreshing"), c.with_url);
  }
  ucurl_timeouts_reset();
}

}  // namespace
