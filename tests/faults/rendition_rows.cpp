// Fault-matrix rows for streams whose sound is an audio rendition of its own:
// a hostile ID3 header, a segment of either track that never ends to a player
// that does not read, a black-holed audio host, a packager that starts its
// numbering afresh. The media is made once with ffmpeg and served by the
// row's fake origin.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "buffer/cbuffer.h"
#include "fault_scene.h"
#include "support/black_hole.h"
#include "support/media_tools.h"
#include "support/sanitizers.h"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long kReleaseMs = 3000;

// Room for the allocator and the library beside what the stream holds (its
// demuxers' contexts, parsers and what they probe).
constexpr size_t kRssSlackKiB = 16 << 10;

// The media libraries' private pages (relocations, tables): they load with
// the row's stream.
constexpr size_t kLibrariesKiB = 6 << 10;

// The growth of a server's peak RSS allowed for `kib` of a plain build.
size_t allowed_kib(size_t kib) { return (kib + kRssSlackKiB + kLibrariesKiB) * sanitizers::kMemoryFactor; }

struct Media {
  ScratchDir dir;
  std::string error;
  MediaPlaylistFiles video, audio;  // H.264 and AAC in MPEG-TS, three and four segments
  std::vector<std::string> packed;  // the audio segments as packed AAC behind their ID3 tag
  // MPEG-2 video of noise, some 8 MB a second, in 1 s segments, and AAC
  // in MPEG-TS cut alike: plenty of bytes whose times run forward.
  MediaPlaylistFiles dense_video, dense_audio;
  // Raw AAC: repeated, its times run on.
  std::string adts;

  Media() {
    if (!media_tools_available()) {
      error = "ffmpeg and ffprobe are not installed";
      return;
    }
    error = make_hls_source(dir.path + "/src", HlsSourceSpec());
    if (!error.empty()) return;
    video = read_media_playlist(dir.path + "/src/video");
    audio = read_media_playlist(dir.path + "/src/aud");
    error = make_packed_audio(audio, dir.path + "/packed", &packed);
    if (error.empty()) error = dense("video", {"-f", "lavfi", "-i",
                                              "color=c=gray:s=640x360:r=25:d=3,noise=alls=100:allf=t+u",
                                              "-c:v", "mpeg2video", "-q:v", "1", "-g", "25"});
    if (error.empty())
      error = dense("audio", {"-f", "lavfi", "-i", "sine=frequency=660:sample_rate=48000:duration=3",
                              "-c:a", "aac"});
    if (error.empty())
      error = run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=10",
                          "-c:a", "aac", "-b:a", "256k", "-f", "adts", dir.path + "/tone.aac"});
    if (!error.empty()) return;
    dense_video = read_media_playlist(dir.path + "/dense/video");
    dense_audio = read_media_playlist(dir.path + "/dense/audio");
    adts = file_bytes(dir.path + "/tone.aac");
  }
  // One track in 1 s MPEG-TS segments under dense/<name>.
  std::string dense(const std::string& name, std::vector<std::string> args) {
    const std::string d = dir.path + "/dense/" + name;
    std::filesystem::create_directories(d);
    args.insert(args.end(), {"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
                             "-hls_segment_filename", d + "/seg%03d.ts", d + "/index.m3u8"});
    return run_ffmpeg(args);
  }
  std::string dense_video_bytes() const {
    std::string all;
    for (const std::string& f : dense_video.segments) all += file_bytes(f);
    return all;
  }
};
const Media& media() {
  static Media m;
  return m;
}

size_t status_kib(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = strlen(field);
  while (std::getline(f, line))
    if (line.compare(0, n, field) == 0) return std::stoul(line.substr(n));
  return 0;
}
// The server's peak RSS from now on is its VmHWM.
void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// RSS figures of a row: before it, and the pages of mapped files then (the
// media libraries map some 22 MiB of code when the row's stream loads them,
// which is not what the stream holds).
struct RssBase {
  size_t rss, files;
};
RssBase rss_base(pid_t pid) {
  reset_peak(pid);
  return {status_kib(pid, "VmRSS:"), status_kib(pid, "RssFile:")};
}
// The growth of the peak RSS since `b`, less the file pages mapped since.
size_t peak_growth_kib(pid_t pid, const RssBase& b) {
  const size_t peak = status_kib(pid, "VmHWM:"), files = status_kib(pid, "RssFile:");
  const size_t mapped = files > b.files ? files - b.files : 0;
  return peak > b.rss + mapped ? peak - b.rss - mapped : 0;
}

std::string extinf(double d) {
  char line[48];
  std::snprintf(line, sizeof line, "#EXTINF:%.6f,", d);
  return line;
}

// A media playlist of (duration, URL) entries.
std::string playlist_text(const std::vector<std::pair<double, std::string>>& entries,
                          uint64_t first_seq, bool ended) {
  std::string t = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" +
                  std::to_string(first_seq) + "\n";
  for (const auto& e : entries) t += extinf(e.first) + "\n" + e.second + "\n";
  return t + (ended ? "#EXT-X-ENDLIST\n" : "");
}

// Serves `bytes` at `target` and returns its URL.
std::string serve(Scene& s, const std::string& target, const std::string& bytes, uint64_t repeat = 1) {
  Reply r;
  r.body = bytes;
  r.repeat = repeat;
  s.up.set(target, r);
  return s.up.url(target);
}

// Serves the source's segments of a playlist under `prefix`: (duration, URL).
std::vector<std::pair<double, std::string>> served(Scene& s, const MediaPlaylistFiles& p,
                                                   const std::string& prefix,
                                                   const std::vector<std::string>& files = {}) {
  std::vector<std::pair<double, std::string>> e;
  const std::vector<std::string>& paths = files.empty() ? p.segments : files;
  for (size_t i = 0; i < paths.size(); ++i)
    e.emplace_back(p.durations[i], serve(s, prefix + std::to_string(i), file_bytes(paths[i])));
  return e;
}

// The master playlist: the variant at /v.m3u8 with its sound at /a.m3u8.
void separate_audio_master(Scene& s) {
  s.text("/master.m3u8",
         "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",LANGUAGE=\"en\",DEFAULT=YES,URI=\"" +
             s.up.url("/a.m3u8") +
             "\"\n#EXT-X-STREAM-INF:BANDWIDTH=500000,CODECS=\"avc1.f4000c,mp4a.40.2\",AUDIO=\"a\"\n" +
             s.up.url("/v.m3u8") + "\n");
  s.master_url = s.up.url("/master.m3u8");
}

bool media_ready(Scene& s) {
  if (media().error.empty()) return true;
  ADD_FAILURE() << media().error;
  s.play = [](Scene&, ServerProcess&) {};
  return false;
}

// The whole stream as a file of its own, for ffmpeg to read.
std::string keep_stream(int fd, const std::string& name) {
  const std::string file = media().dir.path + "/" + name + ".ts";
  put_file(file, read_until_close(fd, 60000));
  return file;
}

// The packets of the segments' concatenation.
std::vector<std::string> packets_of(const std::vector<std::string>& files, const std::string& map,
                                    const std::string& name) {
  std::string all;
  for (const std::string& f : files) all += file_bytes(f);
  const std::string file = media().dir.path + "/" + name + ".src.ts";
  put_file(file, all);
  return packet_hashes(file, map);
}

// The second audio segment opens with an ID3 header declaring 256 MiB. Its
// sound is refused with one line; picture and the other sound play, and the
// server does not grow by what the header declares.
void hostile_id3_tag(Scene& s) {
  if (!media_ready(s)) return;
  const Media& m = media();
  std::vector<std::string> audio_files = m.packed;
  const std::string hostile = std::string("ID3\x04\0\0\x7f\x7f\x7f\x7f", 10) + hls_bytes(60000, 5);
  s.text("/v.m3u8", playlist_text(served(s, m.video, "/v/"), 0, true));
  auto audio = served(s, m.audio, "/a/", audio_files);
  audio[1].second = serve(s, "/a/hostile", hostile);
  s.text("/a.m3u8", playlist_text(audio, 0, true));
  separate_audio_master(s);
  s.err_counts = {{"remux: ID3 tag of 268435465 bytes refused", 1}};
  s.play = [](Scene& sc, ServerProcess& server) {
    const Media& m = media();
    const RssBase base = rss_base(server.pid());
    ScopedFd fd = open_stream(sc);
    const std::string out = keep_stream(fd.get(), "hostile-id3");
    sc.left_at = Clock::now();
    const size_t grown = peak_growth_kib(server.pid(), base);
    EXPECT_LT(grown, allowed_kib(32768)) << "RSS grew from " << base.rss;
    std::printf("[ rss      ] hostile ID3 header: %zu KiB before, peak +%zu KiB (mapped files aside)\n",
                base.rss, grown);
    EXPECT_EQ(first_difference(packet_hashes(out, "0:v"), packets_of(m.video.segments, "0:v", "v")), "");
    std::vector<std::string> want = packets_of({m.audio.segments[0]}, "0:a", "a0");
    for (size_t i = 2; i < m.audio.segments.size(); ++i) {
      const auto more = packets_of({m.audio.segments[i]}, "0:a", "a" + std::to_string(i));
      want.insert(want.end(), more.begin(), more.end());
    }
    EXPECT_EQ(first_difference(packet_hashes(out, "0:a"), want), "");
  };
}

// One track's only segment never ends and the player reads nothing for 4 s:
// the server holds no more than the bound, a block and some slack, and the
// download is paused on that track, the one ahead.
void never_ending(Scene& s, bool video_endless) {
  if (!media_ready(s)) return;
  const Media& m = media();
  if (video_endless) {
    s.text("/v.m3u8", playlist_text({{2.0, serve(s, "/v/endless", m.dense_video_bytes(), 1000)}}, 0, true));
    s.text("/a.m3u8", playlist_text(served(s, m.audio, "/a/"), 0, true));
  } else {
    s.text("/v.m3u8", playlist_text(served(s, m.video, "/v/"), 0, true));
    s.text("/a.m3u8", playlist_text({{2.0, serve(s, "/a/endless", m.adts, 100000)}}, 0, true));
  }
  separate_audio_master(s);
  s.release_within_ms = kReleaseMs;
  s.play = [video_endless](Scene& sc, ServerProcess& server) {
    const RssBase base = rss_base(server.pid());
    ScopedFd fd = open_stream(sc, 16384);
    std::this_thread::sleep_for(milliseconds(4000));
    const size_t grown = peak_growth_kib(server.pid(), base);
    const std::string streams = http_exchange("GET /streams.json HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string metrics = http_exchange("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    fd.reset();
    sc.left_at = Clock::now();
    EXPECT_LT(grown, allowed_kib((kMaxBuffer + BLOCK_SIZE) >> 10)) << "RSS grew from " << base.rss;
    // While the player stalls the figures show what the stream holds.
    const uint64_t buffered = active_buffered(streams);
    EXPECT_GE(buffered, kMaxBuffer) << streams;
    // The bound and a block, one read more, and what packing what was held
    // into MPEG-TS adds (small audio packets grow by a fifth).
    EXPECT_LE(buffered, kMaxBuffer + 2 * BLOCK_SIZE) << streams;
    EXPECT_GE(buffered_gauge(metrics), kMaxBuffer) << metrics;
    std::printf("[ rss      ] never-ending %s segment: %zu KiB before, peak +%zu KiB (mapped files "
                "aside), buffered_bytes %llu\n",
                video_endless ? "video" : "audio", base.rss, grown, static_cast<unsigned long long>(buffered));
  };
}
void never_ending_video_segment(Scene& s) { never_ending(s, true); }
void never_ending_audio_segment(Scene& s) { never_ending(s, false); }

// Both tracks in 1 s segments of some 8 MB of picture each, eight times the
// bound, to a player that starts reading late and then reads slowly: the
// downloads pause and go on without ever starving the player (which a pause
// of the track the remux waits for would), and every picture arrives.
void dense_tracks_slow_player(Scene& s) {
  if (!media_ready(s)) return;
  const Media& m = media();
  s.text("/v.m3u8", playlist_text(served(s, m.dense_video, "/v/"), 0, true));
  s.text("/a.m3u8", playlist_text(served(s, m.dense_audio, "/a/"), 0, true));
  separate_audio_master(s);
  s.out_lines = {"last chunk - setting should_finish"};
  s.err_counts = {{"no data for long time, closing stream", 0}};
  s.play = [](Scene& sc, ServerProcess&) {
    const Media& m = media();
    ScopedFd fd = open_stream(sc, 16384);
    std::this_thread::sleep_for(milliseconds(1500));
    timeval wait{20, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string body;
    char buf[65536];
    const auto until = Clock::now() + std::chrono::seconds(90);
    while (Clock::now() < until) {  // some 16 MB a second at most
      const ssize_t n = read(fd.get(), buf, sizeof buf);
      if (n <= 0) break;
      body.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(milliseconds(4));
    }
    sc.left_at = Clock::now();
    const std::string out = media().dir.path + "/dense-out.ts";
    put_file(out, body);
    EXPECT_EQ(first_difference(packet_data(packet_hashes(out, "0:v")),
                               packet_data(packets_of(m.dense_video.segments, "0:v", "dense-v"))),
              "");
    EXPECT_EQ(first_difference(packet_data(packet_hashes(out, "0:a")),
                               packet_data(packets_of(m.dense_audio.segments, "0:a", "dense-a"))),
              "");
  };
}

// The audio segments live on a host that never answers; the player leaves
// after 2.5 s and the server lets go at once.
void black_holed_audio_host(Scene& s) {
  if (!media_ready(s)) return;
  auto hole = std::make_shared<BlackHole>();
  s.keep = hole;
  const std::string host = "http://127.0.0.1:" + std::to_string(hole->port());
  std::vector<std::pair<double, std::string>> audio;
  for (int i = 0; i < 3; ++i) audio.emplace_back(2.0, host + "/a" + std::to_string(i) + ".aac");
  s.text("/v.m3u8", playlist_text(served(s, media().video, "/v/"), 0, true));
  s.text("/a.m3u8", playlist_text(audio, 0, true));
  separate_audio_master(s);
  s.err_lines = {"ERR: connect timeout"};
  leave_after(s, 2500, kReleaseMs);
}

// The same with the rendition's playlist there: the stream's start waits
// for it, and the player's leaving ends that wait.
void black_holed_audio_playlist(Scene& s) {
  if (!media_ready(s)) return;
  auto hole = std::make_shared<BlackHole>();
  s.keep = hole;
  s.text("/v.m3u8", playlist_text(served(s, media().video, "/v/"), 0, true));
  s.text("/master.m3u8",
         "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",DEFAULT=YES,URI=\"http://127.0.0.1:" +
             std::to_string(hole->port()) + "/a.m3u8\"\n#EXT-X-STREAM-INF:BANDWIDTH=500000,AUDIO=\"a\"\n" +
             s.up.url("/v.m3u8") + "\n");
  s.master_url = s.up.url("/master.m3u8");
  leave_after(s, 2500, kReleaseMs);
}

// A live stream whose packager restarts: both playlists go back to sequence
// 0 with new segments. The stream goes on with them to the end; the picture
// is every segment's, in order.
void packager_restart(Scene& s) {
  if (!media_ready(s)) return;
  const Media& m = media();
  const auto video = served(s, m.video, "/v/"), audio = served(s, m.audio, "/a/");
  const auto video2 = served(s, m.video, "/v2/"), audio2 = served(s, m.audio, "/a2/");
  s.text("/v.m3u8", playlist_text(video, 100, false));
  s.text("/a.m3u8", playlist_text(audio, 100, false));
  separate_audio_master(s);
  s.out_lines = {"video media sequence went back to 0 - taking it as a new numbering",
                 "audio media sequence went back to 0 - taking it as a new numbering",
                 "last chunk - setting should_finish"};
  s.play = [video2, audio2](Scene& sc, ServerProcess& server) {
    const Media& m = media();
    ScopedFd fd = open_stream(sc);
    std::string out;
    std::thread reader([&] { out = keep_stream(fd.get(), "restart"); });
    const std::string last = "got chunk (seq 102) from " + sc.up.url("/v/2") + " with size ";
    EXPECT_TRUE(wait_logged(server, sc, false, last, 30000));
    sc.text("/v.m3u8", playlist_text(video2, 0, true));
    sc.text("/a.m3u8", playlist_text(audio2, 0, true));
    reader.join();
    sc.left_at = Clock::now();
    std::vector<std::string> files = m.video.segments;
    files.insert(files.end(), m.video.segments.begin(), m.video.segments.end());
    EXPECT_EQ(first_difference(packet_data(packet_hashes(out, "0:v")),
                               packet_data(packets_of(files, "0:v", "v-twice"))),
              "");
    EXPECT_FALSE(logged(server.err_lines(), sc.err_from, "no new chunks in many playlist reloads"));
  };
}

}  // namespace

const std::vector<Row>& rendition_rows() {
  static const std::vector<Row> rows = {
      {"RenditionHostileId3Tag", hostile_id3_tag},
      {"RenditionNeverEndingVideoSegment", never_ending_video_segment},
      {"RenditionNeverEndingAudioSegment", never_ending_audio_segment},
      {"RenditionDenseTracksSlowPlayer", dense_tracks_slow_player},
      {"RenditionBlackHoledAudioHost", black_holed_audio_host},
      {"RenditionBlackHoledAudioPlaylist", black_holed_audio_playlist},
      {"RenditionPackagerRestart", packager_restart},
  };
  return rows;
}

}  // namespace faults
