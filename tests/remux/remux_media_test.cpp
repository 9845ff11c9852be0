#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <tuple>

#include "buffer/cbuffer.h"
#include "remux/id3_timestamp.h"
#include "remux/remux.h"
#include "support/buffer_drain.h"
#include "support/hls_fixture.h"
#include "support/log_capture.h"
#include "support/media_tools.h"
#include "support/remux_feed.h"
#include "support/ts_check.h"

namespace {

namespace fs = std::filesystem;

// The decode times (second column) of framemd5 lines.
std::vector<int64_t> decode_times(const std::vector<std::string>& lines) {
  std::vector<int64_t> t;
  for (const std::string& l : lines) t.push_back(strtoll(l.c_str() + l.find(',') + 1, nullptr, 10));
  return t;
}

// The PID of the first elementary stream that the first PMT lists; 0 when
// there is none.
unsigned first_elementary_pid(const std::string& ts) {
  unsigned pmt = 0;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const TsHead h = ts_head(ts, at);
    if (h.pid == 0 && !pmt) pmt = ts_pmt_pid(ts, at);
    if (pmt && h.pid == pmt && h.unit_start) {
      const unsigned pid = ts_first_stream_pid(ts, at);
      return pid == 0x1fff ? 0 : pid;
    }
  }
  return 0;
}

class RemuxMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!media_tools_available()) return;
    dir_ = new ScratchDir();
    HlsSourceSpec spec;
    error_ = make_hls_source(path("ts"), spec);
    spec.kind = SegmentKind::fmp4;
    if (error_.empty()) error_ = make_hls_source(path("fmp4"), spec);
    std::vector<std::string> packed;
    if (error_.empty())
      error_ = make_packed_audio(read_media_playlist(path("ts/aud")), path("packed"), &packed);
    // A clock that wraps in the middle of the stream.
    HlsSourceSpec wrap;
    wrap.seconds = 4;
    wrap.start_seconds = 95441;
    if (error_.empty()) error_ = make_hls_source(path("wrap"), wrap);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!media_tools_available()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    ASSERT_EQ(error_, "");
  }
  static std::string path(const std::string& p) { return dir_->path + "/" + p; }
  static TrackFiles track(const std::string& dir) { return track_of(read_media_playlist(path(dir))); }
  // The packets of a file as framemd5 lines.
  static std::vector<std::string> lines(const std::string& file, const std::string& map) {
    return packet_hashes(file, map);
  }
  // The same of segments, one after the other.
  std::vector<std::string> lines_of(const std::vector<std::string>& segments, const std::string& map) {
    std::string all;
    for (const std::string& s : segments) all += file_bytes(s);
    return lines(keep(all), map);
  }

  // Writes the stream to a file of its own.
  std::string keep(const std::string& stream) {
    const std::string file = path("out-" + std::to_string(++outputs_) + ".ts");
    put_file(file, stream);
    return file;
  }

  static ScratchDir* dir_;
  static std::string error_;
  int outputs_ = 0;
};
ScratchDir* RemuxMedia::dir_ = nullptr;
std::string RemuxMedia::error_;

// The packets of a stream as `want` has them; with `times`, their decode and
// presentation times too.
std::string compare_packets(const std::string& file, const std::string& want,
                            const std::string& map, bool times) {
  const auto got_lines = packet_hashes(file, map);
  const auto want_lines = packet_hashes(want, map);
  if (want_lines.size() < 100) return "too few source packets in " + want;
  return times ? first_difference(got_lines, want_lines)
               : first_difference(packet_data(got_lines), packet_data(want_lines));
}

TEST_F(RemuxMedia, SeparateTracksBecomeOneStreamOfTheSourcesPackets) {
  // A copy of an fMP4 track into MPEG-TS by ffmpeg itself: its packets in the
  // form MPEG-TS carries them.
  auto ts_copy = [](const std::string& init_and_segments, const std::string& name) {
    const std::string mp4 = path(name + ".mp4"), ts = path(name + ".ts");
    put_file(mp4, init_and_segments);
    const std::string err = run_ffmpeg({"-i", mp4, "-c", "copy", "-f", "mpegts", ts});
    return err.empty() ? ts : err;
  };
  struct Case {
    const char* name;
    std::string video_dir, audio_dir;
    bool times;  // the source's timestamps are kept as they are
  };
  const Case cases[] = {
      {"ts video and ts audio", "ts/video", "ts/aud", true},
      {"fmp4 video and fmp4 audio", "fmp4/video", "fmp4/aud", false},
      {"ts video and packed aac", "ts/video", "packed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrackFiles video = track_of(read_media_playlist(path(c.video_dir)));
    TrackFiles audio;
    if (c.audio_dir == "packed") {
      audio = track_of(read_media_playlist(path("ts/aud")));
      for (size_t i = 0; i < audio.segments.size(); ++i) {
        char name[32];
        snprintf(name, sizeof name, "/seg%03zu.aac", i);
        audio.segments[i] = path("packed") + name;
      }
    } else {
      audio = track_of(read_media_playlist(path(c.audio_dir)));
    }
    ASSERT_EQ(video.segments.size(), 3u);
    ASSERT_EQ(audio.segments.size(), 4u);
    std::string video_ref, audio_ref;
    if (c.times) {
      video_ref = path(c.video_dir + ".src.ts");
      put_file(video_ref, concat(video));
      audio_ref = path("ts/aud.src.ts");
      put_file(audio_ref, concat(track_of(read_media_playlist(path("ts/aud")))));
    } else {
      video_ref = ts_copy(concat(video), "fmp4-video");
      audio_ref = ts_copy(concat(audio), "fmp4-audio");
    }

    LogCapture log;
    const std::string stream = remux_tracks(video, audio);
    const std::string out = keep(stream);
    EXPECT_EQ(log.err(), std::vector<std::string>());
    // The audio's first segment is handed over first; whichever track's
    // thread gets going first, the picture is the first stream of the PMT,
    // and the same input gives the same bytes.
    EXPECT_EQ(first_elementary_pid(stream), 0x100u);
    for (int again = 0; again < 3; ++again) EXPECT_TRUE(remux_tracks(video, audio) == stream) << again;
    const ProbeResult p = probe_media(out);
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.video, 1);
    EXPECT_EQ(p.audio, 1);
    EXPECT_LT(std::fabs(p.video_start - p.audio_start), 0.1)
        << p.video_start << " " << p.audio_start;
    EXPECT_LT(std::fabs(p.duration - 6), 2.0) << p.duration;
    EXPECT_EQ(compare_packets(out, video_ref, "0:v", c.times), "");
    EXPECT_EQ(compare_packets(out, audio_ref, "0:a", c.times), "");
    EXPECT_EQ(decode_errors(out), "");
  }
}

TEST_F(RemuxMedia, ARenditionMpegTsCannotCarryIsRefusedAndThePictureGoesOnAlone) {
  const std::string flac = path("flac.mp4");
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=48000:duration=6",
                        "-c:a", "flac", "-strict", "-2", "-movflags",
                        "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "2000000",
                        "-f", "mp4", flac}),
            "");
  const TrackFiles video = track("ts/video");
  std::vector<Feed> feeds = {{RemuxTrack::audio, file_bytes(flac), ""}};
  for (const std::string& s : video.segments) feeds.push_back({RemuxTrack::video, file_bytes(s), ""});

  LogCapture log;
  const Remuxed r = remux_feeds(feeds);
  EXPECT_EQ(log.err(), std::vector<std::string>({"remux: audio track refused: MPEG-TS cannot carry "
                                                 "flac; the stream goes on without it"}));
  EXPECT_FALSE(r.accepts_audio);
  const std::string out = keep(r.stream);
  const ProbeResult p = probe_media(out);
  EXPECT_EQ(p.video, 1);
  EXPECT_EQ(p.audio, 0);
  EXPECT_EQ(first_difference(lines(out, "0:v"), lines_of(video.segments, "0:v")), "");
}

TEST_F(RemuxMedia, ALostAudioSegmentLeavesAGapOfItsLengthAndThePictureGoesOn) {
  const TrackFiles video = track("ts/video");
  const TrackFiles audio = track("ts/aud");
  const auto want_video = lines_of(video.segments, "0:v");
  std::vector<std::vector<std::string>> per_segment;
  for (const std::string& s : audio.segments) per_segment.push_back(lines_of({s}, "0:a"));

  for (bool cut_off : {false, true}) {
    SCOPED_TRACE(cut_off ? "cut off after half its bytes" : "never had");
    std::vector<Feed> feeds;
    for (Feed& f : presentation_order(video, audio)) {
      if (f.track == RemuxTrack::audio && f.bytes == file_bytes(audio.segments[1])) {
        if (!cut_off) continue;
        f.bytes.resize(f.bytes.size() / 2);
        f.complete = false;
      }
      feeds.push_back(f);
    }
    LogCapture log;
    const std::string out = keep(remux_feeds(feeds).stream);
    EXPECT_EQ(log.err(), std::vector<std::string>());
    EXPECT_EQ(first_difference(lines(out, "0:v"), want_video), "");
    // The sound before and after the gap is the source's, times included;
    // of the cut-off segment only whole packets remain.
    const auto got = lines(out, "0:a");
    auto want = per_segment[0];
    const size_t kept = got.size() - per_segment[0].size() - per_segment[2].size() - per_segment[3].size();
    if (cut_off) {
      EXPECT_GT(kept, 0u);
      EXPECT_LT(kept, per_segment[1].size() / 2 + 1);
      want.insert(want.end(), per_segment[1].begin(), per_segment[1].begin() + kept);
    } else {
      EXPECT_EQ(kept, 0u);
    }
    for (int i : {2, 3}) want.insert(want.end(), per_segment[i].begin(), per_segment[i].end());
    EXPECT_EQ(first_difference(got, want), "");
    EXPECT_EQ(decode_errors(out), "");
  }
}

// A packed-audio segment whose ID3 tag declares more than 1 MiB loses its
// sound, with one line, whatever the header claims; the picture and the
// other segments are the sources'. A tag of exactly 1 MiB, all of it there,
// still gives its segment's time.
TEST_F(RemuxMedia, AnId3TagBeyondOneMebibyteRefusesItsSegmentOnly) {
  const TrackFiles video = track("ts/video");
  TrackFiles audio = track("ts/aud");
  std::vector<std::vector<std::string>> per_segment;
  for (const std::string& s : audio.segments) per_segment.push_back(lines_of({s}, "0:a"));
  for (size_t i = 0; i < audio.segments.size(); ++i) {
    char name[32];
    snprintf(name, sizeof name, "/seg%03zu.aac", i);
    audio.segments[i] = path("packed") + name;
  }
  const std::string packed = file_bytes(audio.segments[1]);
  const size_t tag_len = id3_tag_length(reinterpret_cast<const uint8_t*>(packed.data()), packed.size());
  ASSERT_GT(tag_len, kId3HeaderSize);
  auto syncsafe = [](uint32_t n) {
    std::string s(4, '\0');
    for (int i = 3; i >= 0; --i, n >>= 7) s[i] = static_cast<char>(n & 0x7f);
    return s;
  };
  // The segment's own tag grown with padding to `whole` bytes.
  auto padded = [&](size_t whole) {
    return std::string("ID3\x04\0\0", 6) + syncsafe(static_cast<uint32_t>(whole - kId3HeaderSize)) +
           packed.substr(kId3HeaderSize, tag_len - kId3HeaderSize) + std::string(whole - tag_len, '\0') +
           packed.substr(tag_len);
  };
  struct Case {
    const char* name;
    std::string segment;
    const char* line;  // null: the segment plays
  };
  const Case cases[] = {
      {"256 MiB declared", std::string("ID3\x04\0\0\x7f\x7f\x7f\x7f", 10) + packed.substr(tag_len),
       "remux: ID3 tag of 268435465 bytes refused"},
      {"one byte past 1 MiB declared", padded(1048577).substr(0, 5000),
       "remux: ID3 tag of 1048577 bytes refused"},
      {"1 MiB, all there", padded(1048576), nullptr},
  };
  const auto want_video = lines_of(video.segments, "0:v");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Feed> feeds = presentation_order(video, audio);
    for (Feed& f : feeds)
      if (f.track == RemuxTrack::audio && f.bytes == packed) f.bytes = c.segment;
    LogCapture log;
    const std::string out = keep(remux_feeds(feeds).stream);
    EXPECT_EQ(log.err(), c.line ? std::vector<std::string>({c.line}) : std::vector<std::string>());
    EXPECT_EQ(first_difference(lines(out, "0:v"), want_video), "");
    std::vector<std::string> want;
    for (size_t i = 0; i < per_segment.size(); ++i)
      if (i != 1 || !c.line) want.insert(want.end(), per_segment[i].begin(), per_segment[i].end());
    EXPECT_EQ(first_difference(lines(out, "0:a"), want), "");
  }
}

TEST_F(RemuxMedia, TheClockWrapAndDiscontinuitiesKeepBothTracksRunningForward) {
  const TrackFiles video = track("wrap/video"), audio = track("wrap/aud");
  const std::string wrapped = keep(remux_tracks(video, audio));
  EXPECT_EQ(first_difference(lines(wrapped, "0:v"), lines_of(video.segments, "0:v")), "");
  EXPECT_EQ(first_difference(lines(wrapped, "0:a"), lines_of(audio.segments, "0:a")), "");

  // The ten-second stream, then after a discontinuity the one at the wrap.
  const TrackFiles first_video = track("ts/video"), first_audio = track("ts/aud");
  std::vector<Feed> feeds = presentation_order(first_video, first_audio);
  bool seen[kRemuxTracks] = {false, false};
  for (Feed f : presentation_order(video, audio)) {
    f.discontinuity = !seen[static_cast<int>(f.track)];
    seen[static_cast<int>(f.track)] = true;
    feeds.push_back(f);
  }
  const std::string out = keep(remux_feeds(feeds).stream);
  std::vector<int64_t> dts[kRemuxTracks];
  const char* maps[kRemuxTracks] = {"0:v", "0:a"};
  for (int t = 0; t < kRemuxTracks; ++t) {
    SCOPED_TRACE(maps[t]);
    const auto got = lines(out, maps[t]);
    const auto before = lines_of((t == 0 ? first_video : first_audio).segments, maps[t]);
    const auto after = lines_of((t == 0 ? video : audio).segments, maps[t]);
    std::vector<std::string> want = packet_data(before), after_data = packet_data(after);
    want.insert(want.end(), after_data.begin(), after_data.end());
    EXPECT_EQ(first_difference(packet_data(got), want), "");
    dts[t] = decode_times(got);
    ASSERT_EQ(dts[t].size(), before.size() + after.size());
    EXPECT_TRUE(std::is_sorted(dts[t].begin(), dts[t].end()));
    // The second part follows the first without a jump.
    const int64_t join = dts[t][before.size()] - dts[t][before.size() - 1];
    EXPECT_GT(join, 0);
    EXPECT_LT(join, 90000 / 5);
  }
  // And keeps its sound where its picture is.
  const auto wrap_v = decode_times(lines(wrapped, "0:v")), wrap_a = decode_times(lines(wrapped, "0:a"));
  const size_t v0 = dts[0].size() - wrap_v.size(), a0 = dts[1].size() - wrap_a.size();
  EXPECT_EQ(dts[0][v0] - dts[1][a0], wrap_v[0] - wrap_a[0]);
  EXPECT_EQ(decode_errors(out), "");
}

TEST_F(RemuxMedia, StoppingInTheMiddleOfASegmentEndsAtOnce) {
  const TrackFiles video = track("ts/video"), audio = track("ts/aud");
  // Not started; started with nothing written yet; started with the stream
  // under way.
  for (int stage = 0; stage < 3; ++stage) {
    SCOPED_TRACE(stage);
    CBuffer out;
    Remux remux(&out);
    if (stage > 0) {
      ASSERT_TRUE(remux.start());
    }
    if (stage == 2) {
      for (const Feed& f : presentation_order(video, audio)) {
        if (f.bytes != file_bytes(video.segments[0]) && f.bytes != file_bytes(audio.segments[0]))
          continue;
        remux.begin_segment(f.track, SegmentStart())->write(f.bytes.data(), f.bytes.size());
        remux.end_segment(f.track, true);
      }
      EXPECT_TRUE(wait_for([&] { return out.size.load() > 0; }, 10000));
    }
    remux.begin_segment(RemuxTrack::audio, SegmentStart());
    CBuffer* in = remux.begin_segment(RemuxTrack::video, SegmentStart());
    const std::string seg = file_bytes(video.segments[1]);
    in->write(seg.data(), seg.size() / 2);
    const auto t0 = std::chrono::steady_clock::now();
    remux.stop();
    // A stop that is not seen leaves the reader waiting for bytes that never come.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_FALSE(remux.failed());
  }
}

}  // namespace

namespace {

// The first PMT of a stream (the packet after its first PAT).
std::string first_pmt(const std::string& s) {
  for (size_t at = 0; at + 2 * 188 <= s.size(); at += 188)
    if (ts_head(s, at).pid == 0) return s.substr(at + 188, 188);
  return std::string();
}

// A packet but for its continuity counter.
std::string without_cc(const std::string& s, size_t at) {
  std::string p = s.substr(at, 188);
  p[3] = static_cast<char>(p[3] & 0xf0);
  return p;
}

// The stream's packets of streams, tables (and the PMT on `pmt`) left out.
std::string without_tables(const std::string& s, unsigned pmt) {
  std::string kept;
  for (size_t at = 0; at + 188 <= s.size(); at += 188) {
    const unsigned pid = ts_head(s, at).pid;
    if (pid >= 0x20 && pid != pmt) kept += s.substr(at, 188);
  }
  return kept;
}

// Where, after the middle of a video segment, a frame that is not a key
// frame begins: a place a segment can start that the muxer would not give
// tables by itself.
size_t inner_frame_start(const std::string& segment) {
  for (size_t at = segment.size() / 2 / 188 * 188; at + 188 <= segment.size(); at += 188) {
    const TsHead h = ts_head(segment, at);
    if (h.pid >= 0x20 && h.pid != 0x1fff && h.unit_start && !h.random_access) return at;
  }
  return 0;
}

}  // namespace

// For a channel the remux marks where each video segment starts: a PAT and
// its PMT, then the segment's first packet. Segments that start with a key
// frame get the tables the muxer writes there anyway, so the stream is the
// one written without marks, byte for byte; segments that start inside a
// group of pictures get the muxer's tables on request, which adds tables and
// nothing else. Either way the tables' counters run on without a step.
TEST_F(RemuxMedia, ForAChannelEachVideoSegmentStartsWithAPatAndPmt) {
  const TrackFiles video = track("ts/video"), audio = track("ts/aud");
  struct Case {
    const char* name;
    bool split;  // each video segment handed over as two, the second inside its pictures
  };
  for (const Case& c : {Case{"segments from key frames", false}, Case{"segments inside pictures", true}}) {
    SCOPED_TRACE(c.name);
    std::vector<Feed> feeds;
    for (const Feed& f : presentation_order(video, audio)) {
      if (!c.split || f.track != RemuxTrack::video) {
        feeds.push_back(f);
        continue;
      }
      const size_t cut = inner_frame_start(f.bytes);
      ASSERT_GT(cut, 0u);
      Feed a = f, b = f;
      a.bytes.resize(cut);
      // The second keeps the segment's tables, or nothing could read it.
      b.bytes.clear();
      for (size_t at = 0; at < cut; at += 188) {
        const unsigned pid = ts_head(f.bytes, at).pid;
        if (pid < 0x20 || (b.bytes.size() >= 188 && ts_head(b.bytes, b.bytes.size() - 188).pid == 0 &&
                           pid == ts_pmt_pid(b.bytes, b.bytes.size() - 188)))
          b.bytes += f.bytes.substr(at, 188);
        else
          break;
      }
      ASSERT_EQ(b.bytes.size(), 3 * 188u) << "SDT, PAT and PMT";
      a.seq = 2 * f.seq + 100;
      b.bytes += f.bytes.substr(cut);
      b.seq = a.seq + 1;
      feeds.push_back(a);
      feeds.push_back(b);
    }
    std::vector<uint64_t> want_seqs;
    for (const Feed& f : feeds)
      if (f.track == RemuxTrack::video) want_seqs.push_back(f.seq);

    LogCapture log;
    const Remuxed marked = remux_feeds(feeds, true);
    // Which track's thread declares its stream first orders the PMT: a
    // run without marks is compared with a marked run of the same order.
    Remuxed plain = remux_feeds(feeds);
    for (int i = 0; i < 20 && first_pmt(plain.stream) != first_pmt(marked.stream); ++i) plain = remux_feeds(feeds);
    // A segment that starts inside its pictures lacks their parameters for
    // the parser; nothing else may be said.
    for (const std::string& line : log.err())
      EXPECT_TRUE(c.split && line.find("non-existing PPS") != std::string::npos) << line;
    EXPECT_TRUE(plain.marks.empty());
    const std::string& s = marked.stream;
    ASSERT_EQ(marked.marks.size(), want_seqs.size());
    // The stream's first tables (an SDT may come before them).
    size_t pat = 0;
    while (pat < 4 * 188 && ts_head(s, pat).pid != 0) pat += 188;
    ASSERT_EQ(ts_head(s, pat).pid, 0u);
    const unsigned pmt = ts_pmt_pid(s, pat);
    const unsigned video_pid = ts_head(s, pat + 2 * 188).pid;
    EXPECT_EQ(marked.marks[0].first, pat);
    for (size_t i = 0; i < marked.marks.size(); ++i) {
      const uint64_t at = marked.marks[i].first;
      SCOPED_TRACE("mark " + std::to_string(i) + " at " + std::to_string(at));
      EXPECT_EQ(marked.marks[i].second, want_seqs[i]);
      ASSERT_EQ(at % 188, 0u);
      ASSERT_LT(at + 3 * 188, s.size());
      if (i > 0) {
        EXPECT_GT(at, marked.marks[i - 1].first);
      }
      EXPECT_EQ(ts_head(s, at).pid, 0u);
      EXPECT_EQ(ts_head(s, at + 188).pid, pmt);
      EXPECT_EQ(without_cc(s, at), without_cc(s, pat)) << "the stream's PAT";
      EXPECT_EQ(without_cc(s, at + 188), without_cc(s, pat + 188)) << "the stream's PMT";
      const TsHead first = ts_head(s, at + 2 * 188);
      EXPECT_EQ(first.pid, video_pid);
      EXPECT_TRUE(first.unit_start);
      // A key frame where the source's segment has one.
      EXPECT_EQ(first.random_access, !c.split || i % 2 == 0);
    }
    const TsReport report = check_ts(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    EXPECT_EQ(report.cc_errors, 0u) << report.summary();
    EXPECT_EQ(report.lost_sync, 0u);
    if (!c.split) {
      EXPECT_TRUE(s == plain.stream) << "without marks the same bytes";
      // A joiner from the second segment on decodes from its first byte.
      EXPECT_EQ(decode_errors(keep(s.substr(marked.marks[1].first))), "");
    } else {
      EXPECT_GT(s.size(), plain.stream.size());
      EXPECT_TRUE(without_tables(s, pmt) == without_tables(plain.stream, pmt)) << "only tables added";
    }
    std::cout << c.name << ": " << marked.marks.size() << " starts marked, " << s.size() << " bytes ("
              << plain.stream.size() << " unmarked)\n";
  }
}
