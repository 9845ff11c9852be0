/*
 * Three HLS sources are built once per suite with ffmpeg: TS with two audio languages, fMP4, and
 * one with a second video variant. nginx serves them from a shared scratch directory, and each
 * test streams a master playlist through its own server process. The MPEG-TS body is compared,
 * packet hash by packet hash, with reference files made by joining the source segments, and then
 * the server's output lines are checked. A failure in SetUpTestSuite is kept in error_ and fails
 * every test in SetUp.
 */
#include <gtest/gtest.h>
#include <stdio.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "e2e/stream_client.h"
#include "support/hls_fixture.h"
#include "support/http_client.h"
#include "support/media_tools.h"
#include "support/nginx_server.h"
#include "support/server_process.h"

// Sources whose sound is an audio rendition of its own, made by ffmpeg's HLS
// muxer, served by nginx and played through the server.
namespace {

namespace fs = std::filesystem;

// Replaces a file at once, so the web server never serves half of it.
void replace_file(const std::string& path, const std::string& bytes) {
  // The temporary file sits beside the target, so the rename stays on one filesystem, where it
  // replaces the target in one step.
  put_file(path + ".new", bytes);
  fs::rename(path + ".new", path);
}

// Whether the process has a file of the media libraries mapped.
bool maps_media_library(pid_t pid) { return maps_library(pid, "libavformat"); }

// The segments of a playlist, one after the other.
std::string joined(const std::vector<std::string>& segments) {
  // Segment files are read whole in the order given; an empty list gives an empty string.
  std::string all;
  for (const std::string& s : segments) all += file_bytes(s);
  return all;
}

// The web server, scratch directory and sources are static and shared by every test; each test
// gets a fresh server_ and output counter.
class SeparateAudio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the tools nothing is built and error_ stays empty, so SetUp skips each test before
    // it reaches the error_ check.
    if (!media_tools_available() || !NginxServer::available()) return;
    dir_ = new ScratchDir();
    fs::create_directories(dir_->path + "/www");
    web_ = new NginxServer(dir_->path);
    // A failed nginx start leaves its message in error_, and no source is built.
    if (!web_->start()) {
      error_ = web_->error();
      return;
    }
    // ts has the renditions en and de, fmp4 differs only in segment kind, and switch adds a second
    // video variant named high.
    HlsSourceSpec ts;
    ts.audio = {{"en", "en", 440}, {"de", "de", 660}};
    HlsSourceSpec fmp4;
    fmp4.kind = SegmentKind::fmp4;
    HlsSourceSpec sw;
    sw.more_video = {{"high", "640x360", "900k"}};
    for (auto& s : {std::make_pair("ts", ts), std::make_pair("fmp4", fmp4),
                    std::make_pair("switch", sw)}) {
      // Once one source fails, the later ones are not built, so error_ keeps the first failure.
      if (error_.empty()) error_ = make_hls_source(www(s.first), s.second);
    }
  }
  static void TearDownTestSuite() {
    // delete on a null pointer does nothing, so this also works when SetUpTestSuite returned
    // early.
    delete web_;
    delete dir_;
    web_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!media_tools_available()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
    ASSERT_EQ(error_, "");
    ASSERT_TRUE(server_.start()) << server_.error();
  }

  // www gives the path on disk and url the HTTP address of the same relative path; playlist parses
  // a media playlist from disk into segment paths, durations and init section.
  static std::string www(const std::string& p) { return web_->www() + "/" + p; }
  static std::string url(const std::string& p) { return web_->url("/" + p); }
  static MediaPlaylistFiles playlist(const std::string& dir) { return read_media_playlist(www(dir)); }

  // The body of one stream, kept in a file; `query` is added to the request.
  std::string play(const std::string& master, const std::string& query = "") {
    std::string req = stream_request(url(master));
    // The query goes at the end of the request target, after the url parameter, so it must start
    // with "&", as in "&audio=de".
    req.insert(req.find(" HTTP/1.1"), query);
    const StreamReply r = split_reply(http_exchange(req, 60000));
    EXPECT_EQ(r.head, kStreamHead);
    // Numbering by outputs_ keeps every output and reference of one test in its own file.
    const std::string file = dir_->path + "/out-" + std::to_string(++outputs_) + ".ts";
    put_file(file, r.body);
    return file;
  }

  // A file with the packets that playlists' segments hold.
  std::string source(const std::vector<std::string>& segments, const std::string& init = "") {
    const std::string file = dir_->path + "/src-" + std::to_string(++outputs_) + ".ts";
    // An init section, when given, goes first so the fMP4 fragments form one readable file.
    put_file(file, (init.empty() ? "" : file_bytes(init)) + joined(segments));
    return file;
  }

  // One video and one audio stream that start together and last as the
  // source does; the packets are the sources', with their times when
  // `times`; ffmpeg decodes it without complaint.
  void expect_remuxed(const std::string& out, const std::string& video_src,
                      const std::string& audio_src, bool times, const std::string& what) {
    const ProbeResult p = probe_media(out);
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.video, 1);
    EXPECT_EQ(p.audio, 1);
    // Starts may differ by less than 0.1 s, and the duration must lie within 2 s of 6 s.
    EXPECT_LT(std::fabs(p.video_start - p.audio_start), 0.1) << p.video_start << " " << p.audio_start;
    EXPECT_LT(std::fabs(p.duration - 6), 2.0) << p.duration;
    std::string summary = what + ": " + std::to_string(p.video) + " video and " +
                          std::to_string(p.audio) + " audio stream(s), starts " +
                          std::to_string(p.video_start) + " / " + std::to_string(p.audio_start) +
                          " s, duration " + std::to_string(p.duration) + " s";
    for (auto& m : {std::make_pair("0:v", video_src), std::make_pair("0:a", audio_src)}) {
      SCOPED_TRACE(m.first);
      const auto got = packet_hashes(out, m.first), want = packet_hashes(m.second, m.first);
      EXPECT_GT(want.size(), 100u);
      // With times, timestamps must match as well as hashes; otherwise only the packet_data of
      // each entry is compared.
      const std::string diff = times ? first_difference(got, want)
                                     : first_difference(packet_data(got), packet_data(want));
      EXPECT_EQ(diff, "");
      summary += std::string("; ") + m.first + " " + std::to_string(got.size()) + "/" +
                 std::to_string(want.size()) + " packets " +
                 (diff.empty() ? (times ? "equal with times" : "equal in bytes") : "DIFFER");
    }
    // Decoding errors are gathered from the output file as a whole after both tracks have been
    // compared.
    const std::string errors = decode_errors(out);
    EXPECT_EQ(errors, "");
    std::cout << summary << (errors.empty() ? "; decodes cleanly" : "; decode errors") << "\n";
  }

  static ScratchDir* dir_;
  static NginxServer* web_;
  static std::string error_;
  ServerProcess server_{SP_BINARY, {"100000000"}};
  int outputs_ = 0;
};
ScratchDir* SeparateAudio::dir_ = nullptr;
NginxServer* SeparateAudio::web_ = nullptr;
std::string SeparateAudio::error_;

// The fMP4 source must have an init section, or the references below could not be built.
TEST_F(SeparateAudio, TsAndFmp4SourcesPlayPictureAndSound) {
  const auto ts_video = playlist("ts/video"), ts_en = playlist("ts/en");
  const auto fm_video = playlist("fmp4/video"), fm_audio = playlist("fmp4/aud");
  ASSERT_FALSE(fm_video.init.empty());
  // The media libraries are loaded for the streams that need them only.
  EXPECT_FALSE(maps_media_library(server_.pid()));

  // With no audio query, the first rendition (en) is expected, and the log must name its playlist.
  expect_remuxed(play("ts/master.m3u8"), source(ts_video.segments), source(ts_en.segments), true,
                 "TS video + TS audio");
  EXPECT_TRUE(server_.has_out_line("audio rendition \"audio_0\" (en) from " +
                                   url("ts/en/index.m3u8") + " - remuxing"));
  EXPECT_TRUE(server_.has_out_line("leaving out 2 variants of sound only"));

  // ffmpeg's own copy of the fMP4 tracks into MPEG-TS has their packets in
  // the form MPEG-TS carries them.
  std::string refs[2];
  const MediaPlaylistFiles* tracks[2] = {&fm_video, &fm_audio};
  for (int i = 0; i < 2; ++i) {
    // source writes src-N.ts, which is renamed to src-N.ts.mp4; ffmpeg's copy then goes to
    // src-N.ts.mp4.ts, so with N = 3 the reference is src-3.ts.mp4.ts.
    const std::string mp4 = source(tracks[i]->segments, tracks[i]->init) + ".mp4";
    fs::rename(mp4.substr(0, mp4.size() - 4), mp4);
    refs[i] = mp4 + ".ts";
    ASSERT_EQ(run_ffmpeg({"-i", mp4, "-c", "copy", "-f", "mpegts", refs[i]}), "");
  }
  // Timestamps are left out of the comparison; only packet bytes must equal ffmpeg's own remux.
  expect_remuxed(play("fmp4/master.m3u8"), refs[0], refs[1], false, "fMP4 video + fMP4 audio");
  EXPECT_TRUE(server_.has_out_line("getting init section from " + url("fmp4/video/init_1.mp4")));
  // A few seconds after the last such stream they are gone again.
  EXPECT_TRUE(wait_for([this] { return !maps_media_library(server_.pid()); }, 30000));
  server_.stop();
  // Exactly two stderr lines are allowed, both this one.
  EXPECT_EQ(server_.err_lines(), std::vector<std::string>(2, "mpl finish and cleanup!"));
}

TEST_F(SeparateAudio, TheListenerChoosesTheLanguage) {
  const std::string video = source(playlist("ts/video").segments);
  const std::string en = source(playlist("ts/en").segments), de = source(playlist("ts/de").segments);
  struct Case {
    const char* query;
    // A reference suffices because en and de outlive the loop.
    const std::string& sound;
  };
  // The cases cover no query (en), a match in either case (de, DE), and an unknown language that
  // falls back to en.
  const Case cases[] = {{"", en}, {"&audio=de", de}, {"&audio=DE", de}, {"&audio=fr", en}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    expect_remuxed(play("ts/master.m3u8", c.query), video, c.sound, true,
                   std::string("two languages, query \"") + c.query + "\"");
  }
  server_.stop();
  size_t told = 0;
  for (const std::string& l : server_.err_lines())
    told += l == "no audio rendition matches \"fr\" - playing \"audio_0\" (en)";
  EXPECT_EQ(told, 1u);
}

TEST_F(SeparateAudio, AVariantSwitchKeepsTheSound) {
  const auto low = playlist("switch/video"), high = playlist("switch/high");
  // The first segment comes from the lowest variant, the rest from the
  // highest, which the first download's speed calls for.
  const std::string video =
      source({low.segments[0], high.segments[1], high.segments[2]});
  expect_remuxed(play("switch/master.m3u8"), video, source(playlist("switch/aud").segments), true,
                 "variant switch after the first segment");
  // seg001.ts is the second segment, so this shows the switch to high after the first download.
  EXPECT_TRUE(server_.has_out_line("getting chunk from " + url("switch/high/seg001.ts")));
}

TEST_F(SeparateAudio, ALiveSourceIsFollowedOnBothTracksToItsEnd) {
  const auto video = playlist("ts/video"), en = playlist("ts/en");
  fs::create_directories(www("live"));
  // Live playlists that name the source's segments and grow to the end.
  auto live = [](const MediaPlaylistFiles& p, size_t n, const std::string& dir) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < n; ++i) {
      char d[32];
      snprintf(d, sizeof d, "#EXTINF:%.6f,", p.durations[i]);
      lines.push_back(d);
      lines.push_back("../" + dir + "/" + fs::path(p.segments[i]).filename().string());
    }
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (const std::string& l : lines) text += l + "\n";
    if (n == p.segments.size()) text += "#EXT-X-ENDLIST\n";
    return text;
  };
  // Both playlists start with one segment; grow extends them as the stream proceeds.
  replace_file(www("live/video.m3u8"), live(video, 1, "ts/video"));
  replace_file(www("live/en.m3u8"), live(en, 1, "ts/en"));
  put_file(www("live/master.m3u8"),
           "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",DEFAULT=YES,URI=\"en.m3u8\"\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=500000,CODECS=\"avc1.f4000c,mp4a.40.2\",AUDIO=\"a\"\n"
           "video.m3u8\n");
  // Each time the newest video segment has arrived, one more of each.
  std::thread grow([&] {
    for (size_t n = 2; n <= en.segments.size(); ++n) {
      // For n = 2, newest is 0: the second entries appear only after the video's seq 0 was
      // fetched. The min keeps the video playlist at its last segment if audio has more.
      const size_t newest = std::min(n - 1, video.segments.size()) - 1;
      const std::string got = "got chunk (seq " + std::to_string(newest) + ") from " +
                              url("ts/video/" + fs::path(video.segments[newest]).filename().string());
      // Without that line within 20 s, the playlists stop growing.
      if (!wait_for([&] { return server_.out_text().find(got) != std::string::npos; }, 20000))
        return;
      replace_file(www("live/video.m3u8"), live(video, std::min(n, video.segments.size()), "ts/video"));
      replace_file(www("live/en.m3u8"), live(en, n, "ts/en"));
    }
  });
  // play blocks until the stream ends while grow runs beside it; join only after.
  const std::string out = play("live/master.m3u8");
  grow.join();
  expect_remuxed(out, source(video.segments), source(en.segments), true, "live, growing to its end");

}

TEST_F(SeparateAudio, LostSoundLeavesAGapOrThePictureAlone) {
  const auto video = playlist("ts/video"), en = playlist("ts/en");
  fs::create_directories(www("broken"));
  // The second audio segment is not there.
  std::string audio = file_bytes(www("ts/en/index.m3u8"));
  // Renames only the first "seg001.ts" (9 characters) to a file that does not exist.
  audio.replace(audio.find("seg001.ts"), 9, "gone001.ts");
  std::string audio_abs;
  // Segment lines get "../ts/en/" so the copy in broken/ still names the source files; tags and
  // blank lines pass through unchanged.
  for (const std::string& l : split_lines(audio))
    audio_abs += (l.empty() || l[0] == '#' ? l : "../ts/en/" + l) + "\n";
  put_file(www("broken/en.m3u8"), audio_abs);
  const std::string variant =
      "#EXT-X-STREAM-INF:BANDWIDTH=500000,CODECS=\"avc1.f4000c,mp4a.40.2\",AUDIO=\"a\"\n"
      "../ts/video/index.m3u8\n";
  // gap has a rendition with one lost segment, none names a rendition playlist that is missing,
  // and plain has no rendition.
  put_file(www("broken/gap.m3u8"),
           "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"en.m3u8\"\n" + variant);
  put_file(www("broken/none.m3u8"),
           "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"nothere.m3u8\"\n" +
               variant);
  put_file(www("broken/plain.m3u8"), "#EXTM3U\n" + variant);

  const std::string out = play("broken/gap.m3u8");
  // The stream's record names the rendition and counts its segments.
  const std::string streams = http_exchange("GET /streams.json HTTP/1.1\r\nHost: x\r\n\r\n");
  // 3 delivered and 1 lost mean four audio segments in all.
  EXPECT_NE(streams.find("\"audio\":{\"rendition\":\"\\\"en\\\" " + url("broken/en.m3u8") +
                         "\",\"segments_delivered\":3,\"segments_lost\":1}"),
            std::string::npos)
      << streams;
  EXPECT_EQ(first_difference(packet_hashes(out, "0:v"), packet_hashes(source(video.segments), "0:v")),
            "");
  // The expected audio is every segment but the second, each hashed from its own file and appended
  // in order.
  auto want = packet_hashes(source({en.segments[0]}), "0:a");
  for (size_t i = 2; i < en.segments.size(); ++i) {
    const auto more = packet_hashes(source({en.segments[i]}), "0:a");
    want.insert(want.end(), more.begin(), more.end());
  }
  EXPECT_EQ(first_difference(packet_hashes(out, "0:a"), want), "");
  EXPECT_EQ(decode_errors(out), "");

  // Without the rendition's playlist, and without any rendition, the
  // variant's bytes arrive as they are.
  for (const char* master : {"broken/none.m3u8", "broken/plain.m3u8"}) {
    SCOPED_TRACE(master);
    // The output must be byte for byte the joined video segments.
    EXPECT_TRUE(file_bytes(play(master)) == joined(video.segments));
  }
  server_.stop();
  size_t lost = 0, alone = 0;
  for (const std::string& l : server_.err_lines()) {
    // rfind at position 0 tests for a prefix, so the rest of the line is not checked.
    lost += l.rfind("audio chunk lost - a gap of 2.00533 s in the sound: ", 0) == 0;
    alone += l == "audio rendition \"en\" unavailable - playing the variant alone: " +
                      url("broken/nothere.m3u8");
  }
  EXPECT_EQ(lost, 1u);
  EXPECT_EQ(alone, 1u);
}

}  // namespace
