/*
 * Tests for the HLS download engine, run against a local fake upstream and a captured log. Most
 * DownloadLoop tests build a Rig with one selected variant and run single fill_buffer passes
 * through Rig::pass. They then check the drained buffer, the requests the upstream saw, the log
 * lines and the engine's counters. The EngineLifecycle tests start the whole engine with
 * start_refreshing, which runs the refresh timer thread and the download thread. They wait for
 * should_finish, then call finish or destroy the engine, and check how the threads start, fail and
 * stop.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>

#include "buffer/cbuffer.h"
#include "hls/hlsparser.h"
#include "engine_rig.h"
#include "support/fake_upstream.h"
#include "support/hls_fixture.h"
#include "support/log_capture.h"
#include "upstream/ucurl.h"

namespace {

using std::chrono::milliseconds;

using namespace engine_rig;

// One startFrom value and what two passes over the same ten-segment playlist are expected to show.
struct StartCase {
  int32_t start_from;
  std::vector<int> first;   // segments delivered by the first pass
  int skipped;              // "skipping" lines of the first pass
  uint32_t empty_reloads;   // after the first pass
  int32_t countdown;        // after the first pass (target duration 10)
  std::vector<int> second;  // delivered by a second pass over the same playlist
};

// startFrom skips segments only once. For example, 2 skips segments 0 and 1, -3 counts from the
// end and delivers 7 to 9, 25 is held to 10 and skips everything, and -30 is held to 0. When the
// first pass delivers nothing, the second pass delivers all ten, because nothing counts as
// delivered yet.
TEST(DownloadLoop, StartFromSkipsOnlyInTheFirstPass) {
  const std::vector<StartCase> cases = {
      {0, range(0, 9), 0, 0, 6, {}},
      {2, range(2, 9), 2, 0, 6, {}},
      {-3, range(7, 9), 7, 0, 6, {}},
      {10, {}, 10, 1, 2, range(0, 9)},
      {25, {}, 10, 1, 2, range(0, 9)},
      {-30, range(0, 9), 0, 0, 6, {}},
  };
  // A fresh Rig per case, so no last_seq, startFrom or request log carries over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE("startFrom " + std::to_string(c.start_from));
    Rig rig;
    const auto bodies = rig.serve(0, 9);
    rig.selected(1000, 1ull << 40, c.start_from);
    // Target duration 10, first media sequence 0, segments 0 to 9, and no end marker, so the
    // stream stays live.
    const std::string playlist = media_playlist(10, 0, rig.urls(0, 9), false);
    LogCapture cap;
    rig.pass(playlist);
    EXPECT_TRUE(drain(rig.buf) == concat(bodies, c.first));
    std::vector<std::string> want_skips;
    // One skip line per skipped segment, in playlist order; for 25 there are still only ten, one
    // per segment that exists.
    for (int i = 0; i < c.skipped; ++i)
      want_skips.push_back("skipping chunk from " + rig.url(i) + " as required by startFrom");
    EXPECT_EQ(lines_starting(cap.out(), {"skipping chunk from "}), want_skips);
    // The first output line is "fill buffer for1000", as the later expected log shows, so the
    // startFrom line is at index 1.
    EXPECT_EQ(cap.out()[1], "start from: " + std::to_string(c.start_from));
    // A skipped segment is never requested, not even partly.
    for (int i = 0; i < c.skipped; ++i) EXPECT_TRUE(rig.up.requests_for(rig.path(i)).empty());
    // startFrom is reset once it has been used, which is why the second pass skips nothing.
    EXPECT_EQ(rig.mpl->startFrom, 0);
    EXPECT_EQ(rig.mpl->empty_reloads, c.empty_reloads);
    // The countdown is 6 after a pass that delivered something, and 2 after an empty reload; both
    // follow from the target duration of 10.
    EXPECT_EQ(rig.mpl->refresh_countdown.load(), c.countdown);

    cap.clear();
    rig.pass(playlist);
    // Segments the first pass delivered are dropped silently, so only the cases that delivered
    // nothing get segments 0 to 9 now.
    EXPECT_TRUE(drain(rig.buf) == concat(bodies, c.second));
    EXPECT_TRUE(lines_starting(cap.out(), {"skipping chunk from "}).empty());
  }
}

// Segment 0 counts as delivered even though its sequence number equals the starting last_seq, so a
// later playlist that begins at 1 and repeats 1 and 2 only adds 3 and 4.
TEST(DownloadLoop, SegmentsDeliveredBeforeAreDroppedSilentlyAndSegmentZeroCounts) {
  Rig rig;
  const auto bodies = rig.serve(0, 4);
  rig.selected();
  LogCapture cap;
  rig.pass(media_playlist(8, 0, rig.urls(0, 2), false));
  EXPECT_TRUE(drain(rig.buf) == concat(bodies, {0, 1, 2}));
  // last_seq is the highest sequence delivered: 0, 1 and 2 give 2.
  EXPECT_EQ(rig.mpl->last_seq, 2u);

  const std::string grown = media_playlist(8, 1, rig.urls(1, 4), false);
  rig.pass(grown);
  EXPECT_TRUE(drain(rig.buf) == concat(bodies, {3, 4}));
  // Each of the five segments was fetched exactly once across the two passes; repeats are not
  // fetched again.
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(rig.up.requests_for(rig.path(i)).size(), 1u) << i;
  EXPECT_EQ(rig.mpl->empty_reloads, 0u);

  cap.clear();
  // The same playlist again brings nothing new, so the pass only logs its three lines and counts
  // one empty reload.
  rig.pass(grown);
  const std::vector<std::string> want = {"fill buffer for1000", "start from: 0",
                                         "searching for new chunks (last seq got 4)"};
  EXPECT_EQ(cap.all(), want);
  EXPECT_EQ(rig.mpl->empty_reloads, 1u);
  // Target duration 8 gives a countdown of 2 after an empty reload, the same as with target 10
  // above.
  EXPECT_EQ(rig.mpl->refresh_countdown.load(), 2);
  EXPECT_EQ(rig.buf.size.load(), 0u);
}

// The key line is repeated after a METHOD=NONE segment, so the key is requested again, two
// requests in all. Segment 3 carries its own IV, and all four segments come out as plain bytes.
TEST(DownloadLoop, KeysAAnoneAFetchTheKeyTwiceAndDecryptEverySegment) {
  Rig rig;
  const std::string key = "0123456789abcdef";
  const std::string iv("\x10\x32\x54\x76\x98\xba\xdc\xfe\x01\x23\x45\x67\x89\xab\xcd\xef", 16);
  rig.serve_text("/k/A", key);
  std::vector<std::string> plain;
  for (int i = 0; i < 4; ++i) plain.push_back(hls_bytes(5000 + 7 * i, 100 + i));
  const std::vector<std::string> served = {aes128_cbc_encrypt(plain[0], key),
                                           aes128_cbc_encrypt(plain[1], key), plain[2],
                                           aes128_cbc_encrypt(plain[3], key, iv)};
  for (int i = 0; i < 4; ++i) rig.serve_text(rig.path(i), served[i]);
  const std::string key_url = rig.up.url("/k/A");
  const std::string playlist = media_playlist(
      4, 0,
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"" + key_url + "\"", rig.url(0), rig.url(1),
       "#EXT-X-KEY:METHOD=NONE", rig.url(2),
       "#EXT-X-KEY:METHOD=AES-128,URI=\"" + key_url + "\",IV=" + hls_iv_hex(iv), rig.url(3)},
      true);
  rig.selected();
  LogCapture cap;
  rig.pass(playlist);
  EXPECT_TRUE(drain(rig.buf) == plain[0] + plain[1] + plain[2] + plain[3]);
  EXPECT_EQ(rig.up.requests_for("/k/A").size(), 2u);
  EXPECT_EQ(count(cap.out(), "getting new decryption key from: " + key_url), 2u);
  EXPECT_EQ(rig.mpl->key_url, key_url);
  // The playlist is passed with the end flag set, so delivering its last segment sets
  // should_finish.
  EXPECT_TRUE(rig.mpl->should_finish.load());
}

// How the key URL behaves in one case, and how many failed attempts and key lines that should
// produce.
struct KeyCase {
  const char* name;
  int failing_gets;      // key requests answered 404 before the key is served
  std::string key_body;  // what the key URL serves afterwards
  bool delivered;
  size_t failed_lines;
};

// A key that cannot be fetched, or that is shorter than 16 bytes, fails the whole attempt at the
// segment. Six queued 404s are enough to fail the first attempt, and the second attempt then gets
// the key. A key that is always 404, or that is short, fails all four attempts.
TEST(DownloadLoop, AKeyThatCannotBeHadFailsTheAttemptAndIsAskedForAgain) {
  const std::string key = "fedcba9876543210";
  const std::vector<KeyCase> cases = {
      {"fails once, then arrives", 6, key, true, 1},
      {"never arrives", 1000, key, false, 4},
      {"shorter than 16 bytes", 0, "short", false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const std::string plain = hls_bytes(3000, 7);
    rig.serve_text(rig.path(0), aes128_cbc_encrypt(plain, key));
    FakeUpstream::Reply missing;
    missing.status = 404;
    missing.reason = "Not Found";
    // 1000 is used as a marker: set() makes 404 the standing reply, while push() queues one-off
    // replies that are used before the standing one.
    if (c.failing_gets >= 1000) {
      rig.up.set("/k/K", missing);
    } else {
      for (int i = 0; i < c.failing_gets; ++i) rig.up.push("/k/K", missing);
      rig.serve_text("/k/K", c.key_body);
    }
    const std::string key_url = rig.up.url("/k/K");
    rig.selected();
    LogCapture cap;
    rig.pass(media_playlist(
        4, 0, {"#EXT-X-KEY:METHOD=AES-128,URI=\"" + key_url + "\"", rig.url(0)}, false));
    const std::string failed = "chunk get from " + rig.url(0) + " FAILED";
    EXPECT_EQ(count(cap.err(), failed), c.failed_lines);
    EXPECT_EQ(count(cap.err(), "unable to get decryption key from: " + key_url), c.failed_lines);
    // Every attempt logs "getting new decryption key"; a successful case has one more of these
    // lines than failed lines.
    EXPECT_EQ(count(cap.out(), "getting new decryption key from: " + key_url),
              c.delivered ? c.failed_lines + 1 : c.failed_lines);
    if (c.delivered) {
      EXPECT_TRUE(drain(rig.buf) == plain);
      EXPECT_EQ(rig.mpl->key_url, key_url);
      EXPECT_EQ(rig.up.requests_for(rig.path(0)).size(), 1u);
    } else {
      // Never fetched undecrypted, never decrypted with a wrong key.
      EXPECT_EQ(rig.buf.size.load(), 0u);
      // The segment itself is never requested while its key is missing.
      EXPECT_TRUE(rig.up.requests_for(rig.path(0)).empty());
      EXPECT_EQ(rig.mpl->key_url, "");
      EXPECT_EQ(rig.mpl->key, "");
      // One segment failed and no later success reset the counter, so it stays at 1.
      EXPECT_EQ(rig.mpl->failed_chunks, 1u);
    }
  }
}

// Segment 1 is always 404. It is tried four times, with three retries between the failures, then
// dropped, and segment 2 is still delivered.
TEST(DownloadLoop, ASegmentFailingFourTimesIsDroppedAndTheNextOneTried) {
  Rig rig;
  const auto bodies = rig.serve(0, 2);
  FakeUpstream::Reply missing;
  missing.status = 404;
  missing.reason = "Not Found";
  rig.up.set(rig.path(1), missing);
  rig.selected();
  LogCapture cap;
  rig.pass(media_playlist(4, 0, rig.urls(0, 2), false));
  EXPECT_TRUE(drain(rig.buf) == concat(bodies, {0, 2}));
  const std::string u = rig.url(1);
  const std::string failed = "chunk get from " + u + " FAILED";
  const std::string retry = "retry chunk get from " + u + " starting from byte 0";
  EXPECT_EQ(lines_starting(cap.err(), {"chunk get from ", "retry chunk get from "}),
            (std::vector<std::string>{failed, retry, failed, retry, failed, retry, failed}));
  // The later success of segment 2 resets the run of failed segments to 0.
  EXPECT_EQ(rig.mpl->failed_chunks, 0u);
  EXPECT_EQ(rig.mpl->last_seq, 2u);
  // A single dropped segment does not end a live stream.
  EXPECT_FALSE(rig.mpl->should_finish.load());
}

// Only segment 0 is served. Segments 1 to 4 each fail, and the fourth failed segment in a row ends
// the stream before 5 and 6 are ever requested.
TEST(DownloadLoop, TheFourthFailedSegmentInARowEndsTheStream) {
  Rig rig;
  rig.serve(0, 0);
  rig.selected();
  LogCapture cap;
  rig.pass(media_playlist(4, 0, rig.urls(0, 6), false));  // 1 to 6 are not served
  EXPECT_TRUE(rig.mpl->should_finish.load());
  EXPECT_EQ(rig.mpl->failed_chunks, 4u);
  EXPECT_EQ(count(cap.err(), "too many failed subsequent chunks. Finishing stream."), 1u);
  EXPECT_TRUE(rig.up.requests_for(rig.path(5)).empty());
  EXPECT_TRUE(rig.up.requests_for(rig.path(6)).empty());
}

// A stalled download of one segment, either plain or encrypted, and the body byte at which it
// stalls.
struct ResumeCase {
  const char* name;
  bool encrypted;
  size_t stall_at;
};

// The first reply stops at stall_at; the rig's short body timeout ends that attempt. The retry
// asks for the rest with a Range header, and the joined bytes equal the plain body. 300007 is 16 ×
// 18750 + 7, so the encrypted cut falls 7 bytes into a cipher block.
TEST(DownloadLoop, AStalledSegmentIsResumedWithARangeAndArrivesWhole) {
  const std::vector<ResumeCase> cases = {
      {"plain", false, 300000},
      {"encrypted, cut inside a cipher block", true, 300007},
  };
  const std::string key = "K3y-K3y-K3y-K3y!";
  const std::string iv(16, '\x5a');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const std::string plain = hls_bytes(600000, 3);
    FakeUpstream::Reply r;
    r.body = c.encrypted ? aes128_cbc_encrypt(plain, key, iv) : plain;
    // push() queues the stalled reply for the first request; set() makes the whole body the reply
    // for every later one.
    FakeUpstream::Reply stalled = r;
    stalled.stall_at_body_byte = c.stall_at;
    stalled.stall_ms = -1;
    rig.up.push(rig.path(0), stalled);
    rig.up.set(rig.path(0), r);
    std::vector<std::string> entries;
    if (c.encrypted) {
      rig.serve_text("/k/R", key);
      entries.push_back("#EXT-X-KEY:METHOD=AES-128,URI=\"" + rig.up.url("/k/R") +
                        "\",IV=" + hls_iv_hex(iv));
    }
    entries.push_back(rig.url(0));
    rig.selected();
    LogCapture cap;
    rig.pass(media_playlist(4, 0, entries, true));
    EXPECT_TRUE(drain(rig.buf) == plain);
    const std::string u = rig.url(0);
    EXPECT_EQ(lines_starting(cap.err(), {"chunk get from ", "retry chunk get from "}),
              (std::vector<std::string>{"chunk get from " + u + " FAILED",
                                        "retry chunk get from " + u + " starting from byte " +
                                            std::to_string(c.stall_at)}));
    const auto reqs = rig.up.requests_for(rig.path(0));
    ASSERT_EQ(reqs.size(), 2u);
    // The second request asks for the bytes from stall_at onwards and nothing else.
    EXPECT_EQ(count(reqs[1].header_lines, "Range: bytes=" + std::to_string(c.stall_at) + "-"), 1u);
    EXPECT_EQ(rig.mpl->failed_chunks, 0u);
    // Called once the checks have been made.
    rig.up.release();
  }
}

// A buffer limit, which segments it lets through, and how many stay queued in the variant
// playlist.
struct FullCase {
  uint64_t max_buffer;
  std::vector<int> delivered;
  size_t left;  // chunks still queued
};

// Each segment is about 1500 bytes. The limit is checked only before a segment starts. A limit of
// 0 lets nothing through, while 1 and 1000 let segment 0 in and then stop, with two segments left.
// 1 MiB takes all three.
TEST(DownloadLoop, AFullBufferEndsThePassAndKeepsTheChunkQueued) {
  const std::vector<FullCase> cases = {
      {0, {}, 3},
      {1, {0}, 2},
      {1000, {0}, 2},  // checked before a segment only: the first one overshoots
      {1u << 20, {0, 1, 2}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_buffer);
    Rig rig;
    const auto bodies = rig.serve(0, 2, 1500);
    rig.selected(1000, c.max_buffer);
    // Set to 3 beforehand, so the later check shows that a pass reset it, even one that stopped at
    // a full buffer.
    rig.mpl->empty_reloads = 3;
    LogCapture cap;
    rig.pass(media_playlist(4, 0, rig.urls(0, 2), false));
    const bool full = c.left > 0;
    EXPECT_EQ(count(cap.out(), "buffer is full - not downloading more chunks ..."), full ? 1u : 0u);
    EXPECT_EQ(rig.mpl->variant_playlist->chunks.size(), c.left);
    if (full) {
      // The segment at the front of the queue is the first one not delivered; for example, one
      // delivered segment leaves sequence 1 at the front.
      EXPECT_EQ(rig.mpl->variant_playlist->chunks.front().seq, c.delivered.size());
    }
    EXPECT_EQ(rig.mpl->empty_reloads, 0u);
    EXPECT_TRUE(drain(rig.buf) == concat(bodies, c.delivered));
  }
}

// Three cases that differ only in speeds and boundaries. In two of them, a speed event stops the
// pass after segment 0 and leaves the countdown at 0, so a new variant is selected at once.
TEST(DownloadLoop, SpeedEventsEndThePassForAnImmediateReselection) {
  {
    SCOPED_TRACE("average below the lower boundary");
    Rig rig;
    rig.serve(0, 2, 20000);
    rig.selected();
    // A lower boundary that no measured speed can reach.
    rig.mpl->boundary_low = 1ull << 62;
    LogCapture cap;
    rig.pass(media_playlist(4, 0, rig.urls(0, 2), false));
    const uint64_t avg = rig.stats.avg_speed;
    EXPECT_EQ(lines_starting(cap.out(), {"avg_speed out of boundaries!"}),
              std::vector<std::string>{"avg_speed out of boundaries! (" + std::to_string(avg) +
                                       " 4503599627370496 18014398509481983)"});
    EXPECT_EQ(rig.mpl->variant_playlist->chunks.size(), 2u);
    EXPECT_EQ(rig.mpl->refresh_countdown.load(), 0);
    EXPECT_EQ(uint64_t(rig.stats.last_chunk_speed), uint64_t(rig.stats.speed_history[0]));
    EXPECT_EQ(uint64_t(rig.stats.selected_profile), 0u);
    // The stats hold values shifted right by 10: 20000 bytes give 19, and a bandwidth of 1000
    // gives 0.
    EXPECT_EQ(uint64_t(rig.stats.cbuff_size), 20000u >> 10);
  }
  {
    SCOPED_TRACE("the top variant has no upper boundary, even for infinite speeds");
    Rig rig;
    const auto bodies = rig.serve(0, 2);
    rig.selected();
    // The history is filled with the maximum speed, but boundary_high is UINT64_MAX, so no average
    // leaves the upper boundary.
    for (auto& h : rig.stats.speed_history) h = kMaxSpeed;
    LogCapture cap;
    rig.pass(media_playlist(4, 0, rig.urls(0, 2), false));
    EXPECT_TRUE(lines_starting(cap.out(), {"avg_speed out of boundaries!"}).empty());
    EXPECT_TRUE(drain(rig.buf) == concat(bodies, {0, 1, 2}));
  }
  {
    SCOPED_TRACE("sudden drop");
    Rig rig;
    rig.serve(0, 2, 1 << 20);
    // A variant bandwidth of 2^62 makes any measured speed a sudden drop after the first 1 MiB
    // segment.
    rig.selected(1ull << 62);
    LogCapture cap;
    rig.pass(media_playlist(4, 0, rig.urls(0, 2), false));
    EXPECT_EQ(count(cap.err(), "sudden speed drop! falling down immediately!"), 1u);
    EXPECT_EQ(rig.mpl->variant_playlist->chunks.size(), 2u);
    EXPECT_EQ(rig.mpl->refresh_countdown.load(), 0);
    const uint64_t p = rig.stats.last_chunk_speed;
    EXPECT_EQ(uint64_t(rig.stats.avg_speed), p);
    // The test expects history slot 4 to hold half of the last segment's speed and the average to
    // equal that speed.
    EXPECT_EQ(uint64_t(rig.stats.speed_history[4]), p >> 1);
    EXPECT_EQ(uint64_t(rig.stats.selected_profile), (1ull << 62) >> 10);
  }
}

// Every buffer allocation fails. The first segment ends the stream, its bytes are lost, and
// segment 1 is never requested.
TEST(DownloadLoop, LostBufferBytesEndTheStream) {
  Rig rig;
  rig.serve(0, 2, 1000);
  rig.selected();
  rig.buf.alloc_data = [](size_t) -> void* { return nullptr; };
  LogCapture cap;
  rig.pass(media_playlist(4, 0, rig.urls(0, 2), false));
  EXPECT_TRUE(rig.mpl->should_finish.load());
  EXPECT_EQ(count(cap.err(), "buffer allocation failed - should_finish"), 1u);
  EXPECT_TRUE(rig.up.requests_for(rig.path(1)).empty());
  // The lost segment is not counted as delivered: last_seq stays 0 and delivered_any stays false.
  EXPECT_EQ(rig.mpl->last_seq, 0u);
  EXPECT_FALSE(rig.mpl->delivered_any);
}

// An empty segment is still reported as received, but it adds no speed sample. If it did, its
// speed of 0 would count as a sudden drop against a bandwidth of 1 MiB.
TEST(DownloadLoop, AnEmptySegmentGivesNoSpeedSample) {
  Rig rig;
  rig.serve(0, 2, 20000);
  rig.serve_text(rig.path(1), "");
  rig.selected(1 << 20);  // a speed of 0 would be a sudden drop
  LogCapture cap;
  rig.pass(media_playlist(4, 0, rig.urls(0, 2), false));
  EXPECT_EQ(count(cap.err(), "sudden speed drop! falling down immediately!"), 0u);
  EXPECT_EQ(lines_starting(cap.out(), {"got chunk"}).size(), 3u);
  // Two samples, from the two segments that had bytes.
  EXPECT_NE(uint64_t(rig.stats.speed_history[0]), 0u);
  EXPECT_NE(uint64_t(rig.stats.speed_history[1]), 0u);
  EXPECT_EQ(uint64_t(rig.stats.speed_history[2]), 0u);
  // A non-empty segment takes measurable time, so its sample is not the maximum speed.
  EXPECT_NE(uint64_t(rig.stats.speed_history[0]), kMaxSpeed);
  EXPECT_NE(uint64_t(rig.stats.last_chunk_speed), 0u);
}

// Engine lifecycle: the timer and download threads together.

TEST(EngineLifecycle, UnreachableMasterStartsNothing) {
  // The master URL points at a port that refuses connections, so start_refreshing fails before any
  // thread is started.
  Rig rig;
  rig.engine("http://127.0.0.1:" + std::to_string(FakeUpstream::refused_port()) + "/m.m3u8");
  LogCapture cap;
  EXPECT_FALSE(rig.mpl->start_refreshing());
  EXPECT_TRUE(cap.has_out("failed to get master playlist"));
  EXPECT_FALSE(rig.mpl->refresh_thread_started);
  cap.clear();
  rig.mpl->finish();
  // On macOS finish logs nothing; elsewhere it logs its name.
  EXPECT_EQ(cap.all(), kMacos ? std::vector<std::string>{}
                              : std::vector<std::string>{"MasterPlaylist::finish"});
}

// Counts calls to refusing_spawn across the test.
std::atomic<int> g_spawns{0};
// The number of the call that fails; 0 never matches, because the count starts at 1.
std::atomic<int> g_refuse_spawn{0};
// Wraps spawn_pthread so that the call numbered g_refuse_spawn returns EAGAIN instead of starting
// a thread.
int refusing_spawn(pthread_t* t, void* (*entry)(void*), void* arg) {
  if (++g_spawns == g_refuse_spawn.load()) return EAGAIN;
  return spawn_pthread(t, entry, arg);
}

// Refusing call 1 stops the timer thread, so start_refreshing fails. Refusing call 2 stops the
// download thread the timer tries to start, and the stream then finishes. In neither case is a
// thread that never started marked as started.
TEST(EngineLifecycle, AThreadThatCannotBeStartedIsNeverJoined) {
  for (int refuse : {1, 2}) {
    SCOPED_TRACE(refuse == 1 ? "timer thread" : "download thread");
    Rig rig;
    rig.serve(0, 1);
    rig.serve_text("/master.m3u8", master_playlist({{1000, rig.up.url("/v.m3u8")}}));
    rig.serve_text("/v.m3u8", media_playlist(1, 0, rig.urls(0, 1), true));
    rig.engine(rig.up.url("/master.m3u8"));
    // Reset for each case, because the counters are globals shared by both runs.
    g_spawns = 0;
    g_refuse_spawn = refuse;
    rig.mpl->spawn = &refusing_spawn;
    LogCapture cap;
    if (refuse == 1) {
      EXPECT_FALSE(rig.mpl->start_refreshing());
      EXPECT_EQ(count(cap.err(), "unable to start refresh timer thread"), 1u);
      EXPECT_FALSE(rig.mpl->refresh_thread_started);
    } else {
      ASSERT_TRUE(rig.mpl->start_refreshing());
      ASSERT_TRUE(rig.wait_finished());
      rig.mpl->finish();
      EXPECT_EQ(count(cap.err(), "unable to start download thread - should_finish"), 1u);
      EXPECT_FALSE(rig.mpl->running.load());
      // The download thread never ran, so nothing reached the buffer.
      EXPECT_EQ(rig.buf.size.load(), 0u);
    }
    EXPECT_FALSE(rig.mpl->fill_thread_started);
  }
}

// A log sink that throws once, at a chosen line, on whichever thread writes it.
struct ThrowingSink {
  // The exact log line that triggers the throw.
  std::string trigger;
  // exchange lets only the first thread that writes the trigger line throw, even when several
  // threads write it.
  std::atomic<bool> thrown{false};
  std::mutex m;
  std::vector<std::string> err;

  // Matches splog's sink signature; ctx carries the ThrowingSink. The trigger line itself is not
  // recorded, and error lines are collected under the mutex because engine threads write them at
  // the same time.
  static void sink(splog::Stream s, const std::string& line, void* ctx) {
    auto* self = static_cast<ThrowingSink*>(ctx);
    if (line == self->trigger && !self->thrown.exchange(true)) throw std::bad_alloc();
    std::lock_guard<std::mutex> l(self->m);
    if (s == splog::ERR) self->err.push_back(line);
  }
};

// A bad_alloc thrown from logging on the timer thread, or on the download thread, must become one
// "thread failed" error line and end the stream.
TEST(EngineLifecycle, AnExceptionOnAnEngineThreadEndsTheStreamWithALine) {
  struct Case {
    const char* trigger;
    const char* line;
  } cases[] = {
      {"refresh timer called", "refresh thread failed: std::bad_alloc - should_finish"},
      {"fill buffer for1000", "download thread failed: std::bad_alloc - should_finish"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    Rig rig;
    rig.serve(0, 3);
    rig.serve_text("/master.m3u8", master_playlist({{1000, rig.up.url("/v.m3u8")}}));
    rig.serve_text("/v.m3u8", media_playlist(1, 0, rig.urls(0, 3), false));
    rig.engine(rig.up.url("/master.m3u8"));
    ThrowingSink sink;
    sink.trigger = c.trigger;
    splog::set_sink(&ThrowingSink::sink, &sink);
    ASSERT_TRUE(rig.mpl->start_refreshing());
    EXPECT_TRUE(rig.wait_finished());
    rig.mpl->finish();
    // The sink is removed before `sink` goes out of scope, once finish has stopped the threads.
    splog::set_sink(nullptr, nullptr);
    EXPECT_TRUE(sink.thrown.load());
    EXPECT_EQ(count(sink.err, c.line), 1u);
    EXPECT_FALSE(rig.mpl->running.load());
  }
}

// Counts the entries in /proc/self/task other than "." and ".."; returns 0 when the directory
// cannot be opened.
size_t thread_count() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Leaving the stream resource by an exception skips finish(); the engine's
// destructor must still stop and join its threads before the buffer goes.
TEST(EngineLifecycle, DestroyingTheEngineStopsAndJoinsItsThreads) {
  // The live playlist never ends, so the threads are still running when the engine is destroyed.
  Rig rig;
  rig.serve(0, 3);
  rig.serve_text("/master.m3u8", master_playlist({{1000, rig.up.url("/v.m3u8")}}));
  rig.serve_text("/v.m3u8", media_playlist(1, 0, rig.urls(0, 3), false));  // live: never ends
  const size_t before = thread_count();
  rig.engine(rig.up.url("/master.m3u8"));
  LogCapture cap;
  ASSERT_TRUE(rig.mpl->start_refreshing());
  // Waits until data has arrived, so the download thread is busy when the engine is destroyed.
  ASSERT_TRUE(wait_for([&] { return rig.buf.size.load() > 0; }, 10000));
  // Destroys the engine without calling finish first.
  rig.mpl.reset();
  // The fake upstream's connection threads notice the closed connections soon after.
  EXPECT_TRUE(wait_for([&] { return thread_count() == before; }, 10000)) << thread_count();
}

// Selection starts on the lower variant, because nothing has been measured yet. After lo segment
// 0, the measured speed moves it up to the 2000 variant, which supplies segments 1 to 4. lo/1 and
// hi/0 are never fetched.
TEST(EngineLifecycle, VodSwitchesUpAfterTheFirstSegmentAndEndsAfterTheLast) {
  Rig rig;
  const auto lo = rig.serve(0, 4, 300000, "lo");
  const auto hi = rig.serve(0, 4, 400000, "hi");
  rig.serve_text("/master.m3u8",
                 master_playlist({{2000, rig.up.url("/hi.m3u8")}, {1000, rig.up.url("/lo.m3u8")}}));
  rig.serve_text("/lo.m3u8", media_playlist(1, 0, rig.urls(0, 4, "lo"), true));
  rig.serve_text("/hi.m3u8", media_playlist(1, 0, rig.urls(0, 4, "hi"), true));
  rig.engine(rig.up.url("/master.m3u8"));
  LogCapture cap;
  ASSERT_TRUE(rig.mpl->start_refreshing());
  ASSERT_TRUE(rig.wait_finished());
  rig.mpl->finish();
  EXPECT_TRUE(drain(rig.buf) == lo[0] + concat(hi, {1, 2, 3, 4}));
  EXPECT_EQ(count(cap.out(), "last chunk - setting should_finish"), kMacos ? 0u : 1u);
  // Boundaries logged while the lower variant is selected.
  EXPECT_EQ(count(cap.out(), "boundary low: 0 high: 2400"), 1u);
  // Boundaries of the top variant, whose upper bound is UINT64_MAX.
  EXPECT_EQ(count(cap.out(), "boundary low: 2000 high: 18446744073709551615"), 1u);
  EXPECT_EQ(uint64_t(rig.stats.selected_profile), 1u);
  EXPECT_TRUE(rig.up.requests_for("/lo/1.ts").empty());
  EXPECT_TRUE(rig.up.requests_for("/hi/0.ts").empty());
}

// After the first load, the live playlist never changes. It is fetched 7 times, once to start and
// then six empty reloads, after which the stream ends with an error line.
TEST(EngineLifecycle, APlaylistThatStopsGrowingEndsAfterSixEmptyReloads) {
  Rig rig;
  // Segments long enough that no download takes no time at all (an infinite
  // rate would leave the boundaries and add a reselection).
  const auto bodies = rig.serve(0, 2, 300000);
  rig.serve_text("/master.m3u8", master_playlist({{1000, rig.up.url("/v.m3u8")}}));
  rig.serve_text("/v.m3u8", media_playlist(1, 0, rig.urls(0, 2), false));
  rig.engine(rig.up.url("/master.m3u8"));
  LogCapture cap;
  ASSERT_TRUE(rig.mpl->start_refreshing());
  ASSERT_TRUE(rig.wait_finished());
  rig.mpl->finish();
  EXPECT_TRUE(drain(rig.buf) == concat(bodies, {0, 1, 2}));
  EXPECT_EQ(rig.up.requests_for("/v.m3u8").size(), 7u);
  EXPECT_EQ(count(cap.err(), "no new chunks in many playlist reloads"), 1u);
}

// A variant whose playlist cannot be refreshed is marked invalid. With no other variant the stream
// ends; with another one, that variant delivers the segments.
TEST(EngineLifecycle, AVariantWhosePlaylistFailsIsNeverSelectedAgain) {
  {
    SCOPED_TRACE("the only variant");
    Rig rig;
    rig.serve_text("/master.m3u8", master_playlist({{1000, rig.up.url("/v.m3u8")}}));
    // A playlist with no segments counts as a failed refresh.
    rig.serve_text("/v.m3u8", "#EXTM3U\n");  // parses to no segment
    rig.engine(rig.up.url("/master.m3u8"));
    LogCapture cap;
    ASSERT_TRUE(rig.mpl->start_refreshing());
    ASSERT_TRUE(rig.wait_finished());
    rig.mpl->finish();
    std::vector<std::string> want = {"Unable to refresh variant of playlist",
                                     "marking this variant as invalid"};
    if (!kMacos) want.push_back("unable to select variand - should_finish");
    EXPECT_EQ(lines_starting(cap.err(), {"Unable to refresh", "marking", "unable to select"}), want);
    EXPECT_TRUE(rig.mpl->variants[0].invalid);
  }
  {
    SCOPED_TRACE("another variant takes over");
    Rig rig;
    const auto bodies = rig.serve(0, 1);
    rig.serve_text("/master.m3u8", master_playlist({{1000, rig.up.url("/gone.m3u8")},
                                                    {5000, rig.up.url("/v.m3u8")}}));
    // The 1000 variant is picked first and answers 404, so the 5000 variant takes over.
    rig.serve_text("/gone.m3u8", "", 404);
    rig.serve_text("/v.m3u8", media_playlist(1, 0, rig.urls(0, 1), true));
    rig.engine(rig.up.url("/master.m3u8"));
    LogCapture cap;
    ASSERT_TRUE(rig.mpl->start_refreshing());
    ASSERT_TRUE(rig.wait_finished());
    rig.mpl->finish();
    EXPECT_TRUE(drain(rig.buf) == concat(bodies, {0, 1}));
    EXPECT_TRUE(rig.mpl->variants[0].invalid);
    EXPECT_FALSE(rig.mpl->variants[1].invalid);
    EXPECT_EQ(count(cap.err(), "marking this variant as invalid"), 1u);
  }
}

// Runs the timer on the test thread. Each tick before the countdown reaches 0 logs the remaining
// count once, from 5 down to 1, and then the refresh starts.
TEST(EngineLifecycle, CountdownIsLoggedOncePerTick) {
  Rig rig;
  rig.engine(rig.up.url("/master.m3u8"));
  rig.mpl->refresh_countdown = 5;
  LogCapture cap;
  // With no variant, selection fails and sets should_finish, which ends the timer loop.
  rig.mpl->refresh_timer();  // no variant: ends at the first selection
  std::vector<std::string> want = {
      "refresh timer called",   "not yet refresh time: 5", "not yet refresh time: 4",
      "not yet refresh time: 3", "not yet refresh time: 2", "not yet refresh time: 1",
      "refresh ...",            "select variant, curr avg in bps: 0"};
  if (!kMacos) want.push_back("E:unable to select variand - should_finish");
  EXPECT_EQ(cap.all(), want);
  EXPECT_TRUE(rig.mpl->should_finish.load());
}

// With five queued chunks, refresh_variant starts the pass from the queue without fetching; with
// four it fetches /v.m3u8 once.
TEST(EngineLifecycle, FiveQueuedChunksAreUsedWithoutFetchingThePlaylist) {
  for (int queued : {4, 5}) {
    SCOPED_TRACE(queued);
    Rig rig;
    rig.serve(0, queued - 1);
    rig.serve_text("/v.m3u8", media_playlist(1, 0, rig.urls(0, queued - 1), false));
    rig.selected();
    const std::string playlist = media_playlist(1, 0, rig.urls(0, queued - 1), false);
    // Fills the queue directly, as an earlier refresh would have.
    rig.mpl->variant_playlist->parse_playlist(&playlist);
    LogCapture cap;
    ASSERT_TRUE(rig.mpl->refresh_variant());
    // Waits for the download thread that refresh_variant started to end its pass.
    ASSERT_TRUE(wait_for([&] { return !rig.mpl->running.load(); }, 10000));
    rig.mpl->finish();
    EXPECT_EQ(rig.up.requests_for("/v.m3u8").size(), queued == 5 ? 0u : 1u);
    EXPECT_EQ(count(cap.err(), "Chunklist: Using cached playlist (still got 5 chunks in advance)"),
              queued == 5 ? 1u : 0u);
    EXPECT_EQ(rig.mpl->last_seq, static_cast<uint64_t>(queued - 1));
  }
}

}  // namespace
