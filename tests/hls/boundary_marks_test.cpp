// Where the download pass sees a segment not follow the one before, and what
// that does to MPEG-TS segments on their way into the buffer.
#include <gtest/gtest.h>

#include "hls/engine_rig.h"
#include "support/log_capture.h"
#include "support/ts_check.h"
#include "tsfix/ts_synth.h"

using namespace engine_rig;

namespace {

std::vector<std::string> run_lines(const LogCapture& cap) {
  std::vector<std::string> out;
  for (const std::string& l : cap.out())
    if (l.find(" starts a new run: ") != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace

TEST(BoundaryMarks, WhatStartsANewRun) {
  struct Row {
    const char* name;
    std::vector<std::string> entries;  // "N" for segment N, else a tag
    bool fail_1;                       // segment 1 cannot be had
    std::vector<std::string> lines;    // with "@" for the URL of the segment
  };
  const Row rows[] = {
      {"discontinuity", {"0", "#EXT-X-DISCONTINUITY", "1", "2"}, false,
       {"chunk (seq 1) starts a new run: discontinuity"}},
      {"gap", {"0", "#EXT-X-GAP", "1", "2"}, false, {"chunk (seq 2) starts a new run: hole"}},
      {"discontinuity on a gap", {"0", "#EXT-X-DISCONTINUITY", "#EXT-X-GAP", "1", "2"}, false,
       {"chunk (seq 2) starts a new run: discontinuity"}},
      {"lost segment", {"0", "1", "2"}, true, {"chunk (seq 2) starts a new run: hole"}},
      {"none", {"0", "1", "2"}, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    rig.serve(0, 2);
    if (row.fail_1) rig.serve_text(rig.path(1), "gone", 404);
    rig.selected();
    std::vector<std::string> entries;
    for (const std::string& e : row.entries) entries.push_back(e[0] == '#' ? e : rig.url(std::stoi(e)));
    LogCapture cap;
    rig.pass(media_playlist(4, 0, entries, true));
    EXPECT_EQ(run_lines(cap), row.lines);
  }
}

TEST(BoundaryMarks, SequenceJumpRestartAndSwitchAcrossPasses) {
  Rig rig;
  rig.serve(0, 9);
  rig.serve(0, 1, 1000, "r");
  rig.serve(3, 4, 1000, "w");
  rig.selected();
  LogCapture cap;
  rig.pass(media_playlist(4, 0, rig.urls(0, 1), false));
  // The playlist moved on past 2 to 4 before the next look.
  rig.pass(media_playlist(4, 5, rig.urls(5, 6), false));
  rig.pass(media_playlist(4, 0, rig.urls(0, 1, "r"), false));
  // Another variant, numbered on.
  rig.mpl->variant_playlist.reset(new VariantPlaylist(rig.up.url("/w.m3u8")));
  rig.pass(media_playlist(4, 2, {rig.url(8), rig.url(3, "w"), rig.url(4, "w")}, false));
  EXPECT_EQ(run_lines(cap), (std::vector<std::string>{"chunk (seq 5) starts a new run: hole",
                                                       "chunk (seq 0) starts a new run: packager restart",
                                                       "chunk (seq 2) starts a new run: variant switch"}));
}

// Transport-stream segments through the pass: an ad break from zero with
// counters from zero, then the content again. Encrypted, each segment is
// decrypted in place with its last cipher block held until it ends, and
// packets torn there must come out as from the plain segments.
TEST(BoundaryMarks, TransportStreamSegmentsAreJoinedInTheBuffer) {
  using tsfix_test::video_segment;
  // The ad's length is no multiple of the cipher block.
  const std::string segs[] = {video_segment(0x100, 0, 0, 900000, 25), video_segment(0x100, 1, 2, 990000, 25),
                              video_segment(0x200, 0, 0, 0, 24), video_segment(0x100, 2, 4, 1080000, 25)};
  const std::string key = "0123456789abcdef", iv(16, 'v');
  for (bool continuous : {false, true}) {
    std::string plain_out;
    for (bool encrypted : {false, true}) {
      SCOPED_TRACE(std::string(continuous ? "continuous timeline" : "flags") + (encrypted ? ", encrypted" : ""));
      Rig rig;
      for (int i = 0; i < 4; ++i) {
        FakeUpstream::Reply r;
        r.body = encrypted ? aes128_cbc_encrypt(segs[i], key, iv) : segs[i];
        rig.up.set(rig.path(i), r);
      }
      rig.serve_text("/key", key);
      rig.selected();
      rig.mpl->continuous_timeline = continuous;
      std::vector<std::string> entries = {rig.url(0), rig.url(1), "#EXT-X-DISCONTINUITY", rig.url(2),
                                          "#EXT-X-DISCONTINUITY", rig.url(3)};
      if (encrypted)
        entries.insert(entries.begin(), "#EXT-X-KEY:METHOD=AES-128,URI=\"" + rig.up.url("/key") +
                                            "\",IV=" + hls_iv_hex(iv));
      rig.pass(media_playlist(4, 0, entries, true));
      const std::string out = drain(rig.buf);
      ASSERT_EQ(out.size(), segs[0].size() * 3 + segs[2].size());
      const TsReport r = check_ts(reinterpret_cast<const uint8_t*>(out.data()), out.size());
      EXPECT_EQ(r.cc_errors, 0u) << r.summary();
      EXPECT_EQ(r.pcr_jumps_unflagged, 0u) << r.summary();
      EXPECT_EQ(r.pcr_flags, continuous ? 0u : 2u) << r.summary();
      if (continuous) {
        EXPECT_EQ(r.pcr_back + r.pcr_over_1s + r.dts_back + r.dts_over_1s, 0u) << r.summary();
      }
      if (!encrypted)
        plain_out = out;
      else
        EXPECT_TRUE(out == plain_out);
    }
  }
}
