// One engine for every player of a live source: what makes two requests one
// channel, and that the joins of MPEG-TS segments are mended once, before
// the ring, so that every player gets the same mended bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "hls/engine_rig.h"
#include "support/log_capture.h"
#include "support/ts_check.h"
#include "tsfix/ts_synth.h"

namespace {

using namespace engine_rig;

TEST(ChannelSource, KeysTellSourcesApartByWhatTheEngineIsGiven) {
  ChannelSource base;
  base.url = "http://origin/master.m3u8";
  base.backup_urls = {"http://b1/m.m3u8"};
  struct Row {
    const char* name;
    void (*change)(ChannelSource*);
    bool same;
  };
  const Row rows[] = {
      {"nothing changed", [](ChannelSource*) {}, true},
      {"continuous timeline", [](ChannelSource* s) { s->continuous_timeline = true; }, false},
      {"a second backup", [](ChannelSource* s) { s->backup_urls.push_back("http://b2/m.m3u8"); }, false},
      {"another backup", [](ChannelSource* s) { s->backup_urls = {"http://b2/m.m3u8"}; }, false},
      {"no backup", [](ChannelSource* s) { s->backup_urls.clear(); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChannelSource other = base;
    row.change(&other);
    EXPECT_EQ(other.key() == base.key(), row.same);
  }
}

// Everything `r` gets until the ring closes (or 10 s pass).
std::string read_all(SharedRing& ring, SharedRing::Reader* r) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const SharedRing::Piece p = ring.peek(r);
    if (p.len == 0) {
      if (ring.closed() && ring.unread(r) == 0) break;
      ring.wait(r, 10000000L);
      continue;
    }
    got.append(p.data, p.len);
    ring.consumed(r, p, p.len);
  }
  return got;
}

// A live channel with an ad break (other PID, timestamps from zero) between
// content segments; its first player reads from the first byte, a second
// one joins once the channel has ended, at a segment start.
TEST(Channel, JoinsAreMendedOnceBeforeTheRingForEveryPlayer) {
  for (bool continuous : {false, true}) {
    SCOPED_TRACE(continuous ? "continuous timeline" : "flags");
    Rig rig;
    using tsfix_test::video_segment;
    const std::string segs[] = {video_segment(0x100, 0, 0, 900000, 25), video_segment(0x100, 1, 2, 990000, 25),
                                video_segment(0x200, 0, 0, 0, 25), video_segment(0x100, 2, 4, 1080000, 25)};
    for (int i = 0; i < 4; ++i) {
      FakeUpstream::Reply r;
      r.body = segs[i];
      rig.up.set(rig.path(i), r);
    }
    rig.serve_text("/master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\n" + rig.up.url("/v.m3u8") + "\n");
    // Live (no end): the channel ends once the playlist has stopped growing.
    rig.serve_text("/v.m3u8", media_playlist(1, 0, {rig.url(0), rig.url(1), "#EXT-X-DISCONTINUITY", rig.url(2),
                                                    "#EXT-X-DISCONTINUITY", rig.url(3)}, false));
    ChannelSource source;
    source.url = rig.up.url("/master.m3u8");
    source.continuous_timeline = continuous;
    LogCapture cap;
    Channel ch(source, 64 << 20, &rig.stats, 0);
    ch.engine.timing.tick = std::chrono::milliseconds(10);
    ch.engine.timing.retry_pause = std::chrono::milliseconds(10);
    ch.buffer.empty_wait_ns = 1000000;
    ch.pump_wait_ns = 1000000;
    SharedRing::Reader* first = nullptr;
    ASSERT_EQ(ch.start([] { return false; }, &first), Channel::State::LIVE);
    const std::string a = read_all(ch.ring, first);
    SharedRing::Reader* joiner = ch.ring.join(true);
    const std::string b = read_all(ch.ring, joiner);
    ch.ring.leave(joiner);
    ch.ring.leave(first);
    ch.stop("test over");

    ASSERT_EQ(a.size(), segs[0].size() * 4);
    const TsReport r = check_ts(reinterpret_cast<const uint8_t*>(a.data()), a.size());
    EXPECT_EQ(r.cc_errors + r.pcr_jumps_unflagged, 0u) << r.summary();
    EXPECT_EQ(r.pcr_flags, continuous ? 0u : 2u) << r.summary();
    if (continuous) {
      EXPECT_EQ(r.pcr_back + r.pcr_over_1s + r.dts_back + r.dts_over_1s, 0u) << r.summary();
    }
    // The joiner starts at the third-newest segment with the very same bytes.
    EXPECT_EQ(b.size(), segs[0].size() * 3);
    EXPECT_TRUE(b == a.substr(a.size() - b.size()));
    EXPECT_EQ(lines_starting(cap.out(), {"chunk (seq "}),
              (std::vector<std::string>{"chunk (seq 2) starts a new run: discontinuity",
                                        "chunk (seq 3) starts a new run: discontinuity"}));
  }
}

}  // namespace
