// The engine against playlist shapes of current packagers: a media playlist
// given as the stream's URL, encryption it cannot undo, gaps, a numbering
// that starts afresh.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_rig.h"
#include "support/log_capture.h"

namespace {

using namespace engine_rig;

TEST(PlaylistShapes, MediaPlaylistAsUrlPlaysAsOneVariantNeverOutOfBoundaries) {
  Rig rig;
  const auto bodies = rig.serve(0, 3, 300000);
  rig.serve_text("/live/index.m3u8", media_playlist(1, 0, rig.urls(0, 3), true));
  rig.engine(rig.up.url("/live/index.m3u8"));
  LogCapture cap;
  ASSERT_TRUE(rig.mpl->start_refreshing());
  ASSERT_TRUE(rig.wait_finished());
  rig.mpl->finish();
  EXPECT_TRUE(drain(rig.buf) == concat(bodies, range(0, 3)));
  EXPECT_EQ(count(cap.out(), "media playlist given - one variant of unknown bandwidth"), 1u);
  EXPECT_EQ(count(cap.out(), "boundary low: 0 high: 18446744073709551615"), 1u);
  EXPECT_TRUE(lines_starting(cap.out(), {"avg_speed out of boundaries"}).empty());
  EXPECT_TRUE(lines_starting(cap.err(), {"sudden speed drop"}).empty());
  // No request asks for a "variant" that is a segment.
  for (const auto& r : rig.up.requests()) EXPECT_NE(r.target, "/s/0.ts/index.m3u8");
  EXPECT_EQ(rig.up.requests_for("/s/0.ts").size(), 1u);
}

struct UndecryptableCase {
  const char* name;
  std::string key_line;
  std::string line;
};

// No byte of such a variant reaches the buffer, and neither its key nor its
// segments are asked for; a variant that can be played takes over.
TEST(PlaylistShapes, UndecryptableVariantsEndClearlyWithoutWritingCiphertext) {
  const std::vector<UndecryptableCase> cases = {
      {"SAMPLE-AES", "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"/key\",IV=0x00000000000000000000000000000001",
       "cannot decrypt METHOD=SAMPLE-AES segments - variant unplayable"},
      {"skd key",
       "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://asset-1\",KEYFORMAT=\"com.apple.streamingkeydelivery\"",
       "cannot decrypt METHOD=SAMPLE-AES segments - variant unplayable"},
      {"AES-128 with a DRM key format",
       "#EXT-X-KEY:METHOD=AES-128,URI=\"skd://asset-1\",KEYFORMAT=\"com.apple.streamingkeydelivery\"",
       "cannot decrypt KEYFORMAT=com.apple.streamingkeydelivery segments - variant unplayable"},
  };
  for (const auto& c : cases) {
    for (bool other : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (other ? ", with a playable variant" : ", alone"));
      Rig rig;
      rig.serve(0, 2, 1000, "drm");
      rig.serve_text("/key", std::string(16, 'k'));
      const auto plain = rig.serve(0, 1, 1000, "p");
      std::vector<std::pair<uint64_t, std::string>> variants = {{5000, rig.up.url("/drm.m3u8")}};
      if (other) variants.push_back({1000, rig.up.url("/p.m3u8")});
      rig.serve_text("/master.m3u8", master_playlist(variants));
      std::vector<std::string> entries = {c.key_line};
      for (const auto& u : rig.urls(0, 2, "drm")) entries.push_back(u);
      rig.serve_text("/drm.m3u8", media_playlist(1, 0, entries, true));
      rig.serve_text("/p.m3u8", media_playlist(1, 0, rig.urls(0, 1, "p"), true));
      rig.engine(rig.up.url("/master.m3u8"));
      rig.stats.avg_speed = 100;  // the protected variant is chosen first
      LogCapture cap;
      ASSERT_TRUE(rig.mpl->start_refreshing());
      ASSERT_TRUE(rig.wait_finished());
      rig.mpl->finish();
      EXPECT_TRUE(drain(rig.buf) == (other ? concat(plain, {0, 1}) : std::string()));
      EXPECT_EQ(count(cap.err(), c.line), 1u);
      EXPECT_TRUE(rig.mpl->variants[0].invalid);
      EXPECT_TRUE(rig.up.requests_for("/key").empty());
      for (int i = 0; i <= 2; ++i) EXPECT_TRUE(rig.up.requests_for(rig.path(i, "drm")).empty());
      if (!other && !kMacos) {
        EXPECT_EQ(count(cap.err(), "unable to select variand - should_finish"), 1u);
      }
    }
  }
}

TEST(PlaylistShapes, GapSegmentsAreSkippedWithoutARequest) {
  Rig rig;
  const auto bodies = rig.serve(0, 3);
  rig.selected();
  const auto u = rig.urls(0, 3);
  LogCapture cap;
  rig.pass(media_playlist(4, 0, {u[0], "#EXT-X-GAP", u[1], u[2], "#EXT-X-GAP", u[3]}, true));
  EXPECT_TRUE(drain(rig.buf) == concat(bodies, {0, 2}));
  EXPECT_TRUE(rig.up.requests_for(rig.path(1)).empty());
  EXPECT_TRUE(rig.up.requests_for(rig.path(3)).empty());
  EXPECT_EQ(lines_starting(cap.out(), {"skipping gap"}),
            (std::vector<std::string>{"skipping gap chunk (seq 1) " + u[1],
                                      "skipping gap chunk (seq 3) " + u[3]}));
  // A gap at the end of an ended playlist still ends the stream.
  EXPECT_TRUE(rig.mpl->should_finish.load());
  EXPECT_EQ(rig.mpl->last_seq, 3u);
}

// Packagers that write the end tag first (or in the middle) still list
// segments after it: all of them are played, and the stream ends at the final one.
TEST(PlaylistShapes, SegmentsBelowTheEndTagAreStillPlayed) {
  for (size_t at : {size_t(0), size_t(1)}) {
    SCOPED_TRACE("end tag before segment " + std::to_string(at));
    Rig rig;
    const auto bodies = rig.serve(0, 2);
    rig.selected();
    std::vector<std::string> entries = rig.urls(0, 2);
    entries.insert(entries.begin() + static_cast<long>(at), "#EXT-X-ENDLIST");
    LogCapture cap;
    rig.pass(media_playlist(4, 0, entries, false));
    EXPECT_TRUE(drain(rig.buf) == concat(bodies, range(0, 2)));
    EXPECT_EQ(rig.up.requests_for(rig.path(2)).size(), 1u);
    EXPECT_TRUE(rig.mpl->should_finish.load());
    EXPECT_EQ(rig.mpl->last_seq, 2u);
    if (!kMacos) {
      EXPECT_EQ(count(cap.out(), "last chunk - setting should_finish"), 1u);
    }
  }
}

TEST(PlaylistShapes, AMediaSequenceGoingBackIsANewNumberingUnlessTheCopyIsStale) {
  Rig rig;
  const auto first = rig.serve(10, 13);
  const auto second = rig.serve(0, 2, 1000, "r");
  rig.selected();
  LogCapture cap;
  rig.pass(media_playlist(4, 10, rig.urls(10, 12), false));
  EXPECT_TRUE(drain(rig.buf) == concat(first, {10, 11, 12}));

  // A lagging server's older copy: nothing new, nothing fetched twice.
  rig.pass(media_playlist(4, 9, rig.urls(9, 11), false));
  EXPECT_EQ(rig.buf.size.load(), 0u);
  EXPECT_TRUE(lines_starting(cap.out(), {"media sequence went back"}).empty());

  rig.pass(media_playlist(4, 11, rig.urls(11, 13), false));
  EXPECT_TRUE(drain(rig.buf) == first[13]);

  // The packager restarts: numbers from 0 with new segments.
  rig.pass(media_playlist(4, 0, rig.urls(0, 2, "r"), false));
  EXPECT_TRUE(drain(rig.buf) == concat(second, {0, 1, 2}));
  EXPECT_EQ(lines_starting(cap.out(), {"media sequence went back"}),
            std::vector<std::string>{"media sequence went back to 0 - taking it as a new numbering"});
  EXPECT_EQ(rig.mpl->last_seq, 2u);
  EXPECT_EQ(rig.mpl->empty_reloads, 0u);
  for (int i = 10; i <= 13; ++i) EXPECT_EQ(rig.up.requests_for(rig.path(i)).size(), 1u) << i;

  // A playlist that keeps every segment (media sequence always 0) shows a
  // restart by losing segments at its end.
  const auto third = rig.serve(0, 1, 1000, "t");
  rig.pass(media_playlist(4, 0, rig.urls(0, 1, "t"), false));
  EXPECT_TRUE(drain(rig.buf) == concat(third, {0, 1}));
  EXPECT_EQ(lines_starting(cap.out(), {"media sequence went back"}).size(), 2u);
}

// The init section goes before the first segment that uses it and again only
// when the map changes; it is decrypted with the key of its own line.
TEST(PlaylistShapes, InitSectionsAreWrittenOnceAndAgainWhenTheMapChanges) {
  Rig rig;
  const auto segs = rig.serve(0, 3);
  const std::string key = "0123456789abcdef";
  const std::string iv = "0123456789ABCDEF";
  const std::string init1 = hls_bytes(700, 1);
  const std::string init2 = hls_bytes(900, 2);
  rig.serve_text("/init1.mp4", init1);
  rig.serve_text("/init2.mp4", aes128_cbc_encrypt(init2, key, iv));
  rig.serve_text("/key", key);
  const auto u = rig.urls(0, 3);
  const std::string text = media_playlist(
      4, 0,
      {"#EXT-X-MAP:URI=\"/init1.mp4\"", u[0], u[1],
       "#EXT-X-KEY:METHOD=AES-128,URI=\"/key\",IV=" + hls_iv_hex(iv),
       "#EXT-X-MAP:URI=\"/init2.mp4\"", "#EXT-X-KEY:METHOD=NONE", u[2],
       "#EXT-X-MAP:URI=\"/init1.mp4\"", u[3]},
      true);
  rig.selected();
  LogCapture cap;
  rig.pass(text);
  EXPECT_TRUE(drain(rig.buf) == init1 + segs[0] + segs[1] + init2 + segs[2] + init1 + segs[3]);
  EXPECT_EQ(rig.up.requests_for("/init1.mp4").size(), 2u);
  EXPECT_EQ(rig.up.requests_for("/init2.mp4").size(), 1u);
  EXPECT_EQ(count(cap.out(), "got init section from " + rig.up.url("/init2.mp4") + " with size 900"),
            1u);
  // A later pass over the same playlist writes nothing more.
  rig.pass(text);
  EXPECT_EQ(rig.buf.size.load(), 0u);
}

// One file holds the init section and every segment: each is its byte range,
// however the server answers a range request.
TEST(PlaylistShapes, SingleFileStreamsAreCutIntoTheirRanges) {
  for (bool honour : {true, false}) {
    SCOPED_TRACE(honour ? "206 answers" : "200 answers with the whole file");
    Rig rig;
    const std::string init = hls_bytes(500, 9);
    std::vector<std::string> segs;
    std::string file = init;
    std::vector<std::string> entries = {"#EXT-X-MAP:URI=\"all.mp4\",BYTERANGE=\"500@0\""};
    for (unsigned i = 0; i < 3; ++i) {
      segs.push_back(hls_bytes(20000 + i, 10 + i));
      entries.push_back("#EXT-X-BYTERANGE:" + std::to_string(segs.back().size()) +
                        (i == 0 ? "@500" : ""));
      entries.push_back("all.mp4");
      file += segs.back();
    }
    file += hls_bytes(777, 99);  // whatever follows the last range is never delivered
    FakeUpstream::Reply r;
    r.body = file;
    r.honour_range = honour;
    rig.up.set("/all.mp4", r);
    rig.selected();
    rig.mpl->variant_playlist->base_url = rig.up.url("/v.m3u8");
    LogCapture cap;
    rig.pass(media_playlist(4, 0, entries, true));
    EXPECT_TRUE(drain(rig.buf) == init + segs[0] + segs[1] + segs[2]);
    const auto reqs = rig.up.requests_for("/all.mp4");
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_NE(reqs[0].raw.find("Range: bytes=0-499\r\n"), std::string::npos);
    EXPECT_NE(reqs[1].raw.find("Range: bytes=500-20499\r\n"), std::string::npos);
    EXPECT_NE(reqs[3].raw.find("Range: bytes=40501-60502\r\n"), std::string::npos);
    EXPECT_TRUE(lines_starting(cap.err(), {"chunk get from"}).empty());
  }
}

TEST(PlaylistShapes, AnInitSectionAboveTheLimitFailsClearly) {
  const uint64_t limit = MasterPlaylist::kMaxInitSection;
  for (bool ranged : {true, false}) {
    SCOPED_TRACE(ranged ? "range above the limit" : "resource above the limit");
    Rig rig;
    rig.serve(0, 0);
    FakeUpstream::Reply big;
    big.body = std::string(1 << 20, 'i');
    big.repeat = 5;
    rig.up.set("/init.mp4", big);
    rig.selected();
    const std::string map = ranged ? "#EXT-X-MAP:URI=\"" + rig.up.url("/init.mp4") +
                                         "\",BYTERANGE=\"" + std::to_string(limit + 1) + "@0\""
                                   : "#EXT-X-MAP:URI=\"" + rig.up.url("/init.mp4") + "\"";
    LogCapture cap;
    rig.pass(media_playlist(4, 0, {map, rig.url(0)}, true));
    EXPECT_EQ(rig.buf.size.load(), 0u);
    EXPECT_EQ(count(cap.err(), "init section " + rig.up.url("/init.mp4") + " larger than " +
                                   std::to_string(limit) + " bytes"),
              4u);
    EXPECT_EQ(rig.up.requests_for("/init.mp4").size(), ranged ? 0u : 4u);
    EXPECT_TRUE(rig.up.requests_for(rig.path(0)).empty());
  }
}

}  // namespace
