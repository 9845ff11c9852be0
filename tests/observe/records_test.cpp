// Stream records, the registry and /streams.json, without a server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "observe/metrics.h"
#include "observe/registry.h"
#include "observe/render.h"
#include "support/log_capture.h"

namespace {

using observe::StreamRecord;

TEST(StreamRecordTest, SegmentsResumesAndBytesAddUpAsTheUpstreamSawThem) {
  observe::Metrics& m = observe::metrics();
  // The metrics are process-wide and other tests add to them, so each counter is read first and
  // compared as a difference.
  const uint64_t attempts0 = m.segment_attempts.get(), resumes0 = m.segment_resumes.get();
  const uint64_t bytes0 = m.upstream_segment_bytes.get(), delivered0 = m.segments_delivered.get();
  const uint64_t dropped0 = m.segments_dropped.get();

  StreamRecord r(7, "http://h/m.m3u8", "127.0.0.1:5");
  // Segment 1: whole at once.
  r.segment_begin();
  // Attempts total 1 + 3 + 2 = 6; the two attempts starting at 300 and 650 are the two resumes,
  // while segments_resumed counts segment 2 once; delivered bytes are 1000 + 1000 = 2000, and the
  // dropped segment adds none.
  r.segment_attempt(0, 1000, 1000);
  r.segment_delivered(800, 1500000);
  // Segment 2: breaks at 300, resumed twice, the second resume completes it.
  r.segment_begin();
  r.segment_attempt(0, -1, 300);
  r.segment_attempt(300, -1, 650);
  r.segment_attempt(650, 350, 1000);
  r.segment_delivered(400, 800000);
  // Segment 3: never arrives; an attempt that failed before its body brought nothing.
  r.segment_begin();
  r.segment_attempt(0, -1, 0);
  r.segment_attempt(0, -1, 0);
  r.segment_dropped();

  const StreamRecord::View v = r.view();
  EXPECT_EQ(v.id, 7u);
  EXPECT_EQ(v.segments_delivered, 2u);
  EXPECT_EQ(v.segments_resumed, 1u);  // segments, not requests
  EXPECT_EQ(v.segments_dropped, 1u);
  EXPECT_EQ(v.selected_bandwidth_bps, 800000u);
  // last_speed_bps is the last delivery's first argument times 1024, and selected_bandwidth_bps is
  // its second argument.
  EXPECT_EQ(v.last_speed_bps, 400u * 1024);
  EXPECT_GT(v.avg_speed_bps, 0u);
  EXPECT_EQ(m.segment_attempts.get() - attempts0, 6u);
  EXPECT_EQ(m.segment_resumes.get() - resumes0, 2u);
  EXPECT_EQ(m.upstream_segment_bytes.get() - bytes0, 2000u);
  EXPECT_EQ(m.segments_delivered.get() - delivered0, 2u);
  EXPECT_EQ(m.segments_dropped.get() - dropped0, 1u);
}

TEST(StreamRecordTest, SpeedsInBitsPerSecondSaturateInsteadOfWrapping) {
  StreamRecord r(1, "u", "p");
  r.segment_begin();
  // UINT64_MAX / 9 times 1024 does not fit in 64 bits, so the view clamps to UINT64_MAX.
  r.segment_delivered(UINT64_MAX / 9, 1);
  EXPECT_EQ(r.view().last_speed_bps, UINT64_MAX);
}

TEST(StreamRecordTest, FirstByteIsTimedOnceAndBytesCount) {
  observe::Metrics& m = observe::metrics();
  const uint64_t first0 = m.first_byte_seconds.cumulative().back();
  const uint64_t player0 = m.player_bytes.get();
  StreamRecord r(1, "u", "p");
  // Three sends add 150 bytes to the record and to player_bytes, but the first-byte histogram
  // gains one observation; cumulative().back() is the +Inf bucket, the count of all observations.
  r.sent(0);
  r.sent(100);
  r.sent(50);
  EXPECT_EQ(r.view().bytes_sent, 150u);
  EXPECT_EQ(m.player_bytes.get() - player0, 150u);
  EXPECT_EQ(m.first_byte_seconds.cumulative().back() - first0, 1u);
}

TEST(StreamRecordTest, FailuresLoggedOnTheStreamsThreadsBecomeItsLastError) {
  LogCapture capture;  // keeps the lines off the test's output
  StreamRecord mine(1, "u", "p"), other(2, "u", "p");
  {
    // While the scope lives, lines logged on this thread go to mine, never to other.
    observe::StreamScope scope(&mine);
    LOG_ERR("ERR: connect failed: Connection refused");
    LOG_ERR("chunk get from http://h/s1.ts FAILED");
    // Events and repetitions of a failure already told are not failures.
    LOG_ERR("retry chunk get from http://h/s1.ts starting from byte 0");
    LOG_ERR("sudden speed drop! falling down immediately!");
    LOG_ERR("mpl finish and cleanup!");
    LOG_ERR("player has closed the connection, closing stream");
    LOG_OUT("getting chunk from http://h/s2.ts");
  }
  // A line from a thread with no scope must reach no record.
  std::thread([] { LOG_ERR("a line of a thread that serves no stream"); }).join();
  const StreamRecord::View v = mine.view();
  // last_error holds the chunk failure, the latest line that counts as a failure.
  EXPECT_EQ(v.last_error, "chunk get from http://h/s1.ts FAILED");
  EXPECT_GT(v.last_error_ms, 0);
  EXPECT_EQ(other.view().last_error, "");
  EXPECT_EQ(other.view().last_error_ms, 0);
  // The scope detaches the thread when its block ends.
  EXPECT_EQ(observe::current_stream(), nullptr);
}

TEST(StreamRegistryTest, ActiveStreamsAndTheLastEndedOnes) {
  // At most 2 ended records are kept, the newest first.
  observe::StreamRegistry reg(2);
  auto a = reg.open("http://a/m.m3u8", "127.0.0.1:1");
  auto b = reg.open("http://b/m.m3u8", "127.0.0.1:2");
  auto c = reg.open("http://c/m.m3u8", "127.0.0.1:3");
  EXPECT_LT(a->id, b->id);
  EXPECT_LT(b->id, c->id);
  a->buffered(500);
  reg.close(a, "player left");
  reg.close(a, "completed");  // the first ending counts
  reg.close(b, "completed");
  reg.close(c, "no data for too long");
  auto d = reg.open("http://d/m.m3u8", "");
  const auto s = reg.snapshot();
  ASSERT_EQ(s.active.size(), 1u);
  EXPECT_EQ(s.active[0], d);
  ASSERT_EQ(s.ended.size(), 2u);  // a fell off
  // c closed last, so it comes first; b follows.
  EXPECT_EQ(s.ended[0], c);
  EXPECT_EQ(s.ended[1], b);
  EXPECT_EQ(a->view().end_reason, "player left");
  EXPECT_EQ(a->view().buffered_bytes, 0u);  // nothing waits for an ended stream
  EXPECT_TRUE(c->view().ended);
}

TEST(StreamsJsonTest, EveryFieldOfActiveAndEndedStreams) {
  observe::StreamRegistry reg;
  auto playing = reg.open("http://h/live.m3u8?a=\"b\"", "[::1]:4000");
  // The URL holds bytes that are not valid UTF-8; the rendered JSON must still parse.
  auto done = reg.open(std::string("http://h/\xff\xfe.m3u8"), "127.0.0.1:4001");
  playing->sent(4096);
  playing->buffered(2048);
  playing->segment_begin();
  playing->segment_attempt(0, 4096, 4096);
  playing->segment_delivered(100, 640000);
  playing->redirected();
  {
    observe::StreamScope scope(done.get());
    LogCapture capture;
    LOG_ERR("too many failed subsequent chunks. Finishing stream.");
  }
  reg.close(done, "engine stopped");

  const auto j = nlohmann::json::parse(observe::render_streams_json(reg.snapshot(), 1234));
  // now_ms is the value passed in, not read from a clock, so it can be checked exactly.
  EXPECT_EQ(j["now_ms"], 1234);
  ASSERT_EQ(j["streams"].size(), 1u);
  const auto& p = j["streams"][0];
  EXPECT_EQ(p["id"], playing->id);
  EXPECT_EQ(p["url"], "http://h/live.m3u8?a=\"b\"");
  EXPECT_EQ(p["player"], "[::1]:4000");
  EXPECT_EQ(p["started_ms"], playing->started_ms);
  EXPECT_EQ(p["bytes_sent"], 4096);
  EXPECT_EQ(p["buffered_bytes"], 2048);
  EXPECT_EQ(p["selected_bandwidth_bps"], 640000);
  // 100 * 1024 = 102400.
  EXPECT_EQ(p["last_speed_bps"], 102400);
  EXPECT_TRUE(p["avg_speed_bps"].is_number_unsigned());
  EXPECT_EQ(p["segments_delivered"], 1);
  EXPECT_EQ(p["segments_resumed"], 0);
  EXPECT_EQ(p["segments_dropped"], 0);
  EXPECT_EQ(p["redirects"], 1);
  // No error yet shows as null, not as an empty string; active streams carry no end_reason at all.
  EXPECT_TRUE(p["last_error"].is_null());
  EXPECT_TRUE(p["last_error_ms"].is_null());
  EXPECT_FALSE(p.contains("end_reason"));

  ASSERT_EQ(j["ended"].size(), 1u);
  const auto& e = j["ended"][0];
  EXPECT_EQ(e["url"], "http://h/\xef\xbf\xbd\xef\xbf\xbd.m3u8");  // bytes that are not UTF-8 replaced
  EXPECT_EQ(e["end_reason"], "engine stopped");
  EXPECT_EQ(e["last_error"], "too many failed subsequent chunks. Finishing stream.");
  EXPECT_TRUE(e["last_error_ms"].is_number());
  EXPECT_GE(e["ended_ms"].get<int64_t>(), e["started_ms"].get<int64_t>());
}

}  // namespace
