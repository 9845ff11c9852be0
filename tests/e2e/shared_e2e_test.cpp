// Shared channels (--share) against a live source that ffmpeg's HLS muxer
// writes in real time, served by nginx: joiners placed at segment starts,
// one download for all, a stalled player that slows nobody, a paused one
// that resumes without a gap, and on-demand sources never shared.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/realworld_support.h"
#include "support/media_tools.h"
#include "support/sanitizers.h"

namespace {

using namespace realworld;
using json = nlohmann::json;

// The body of a GET of `path` as JSON (discarded when it is none).
json json_reply(const std::string& path) {
  const std::string reply = http_exchange("GET " + path + " HTTP/1.1\r\n\r\n");
  const size_t at = reply.find("\r\n\r\n");
  return json::parse(at == std::string::npos ? std::string() : reply.substr(at + 4), nullptr, false);
}

// The kernel's largest send buffer: small only in the namespace of in_netns.sh.
uint64_t max_send_buffer() {
  std::istringstream in(read_file("/proc/sys/net/ipv4/tcp_wmem"));
  uint64_t lo = 0, def = 0, hi = 0;
  in >> lo >> def >> hi;
  return hi;
}

std::vector<std::string> source_args(int seconds, bool live, const std::string& out) {
  std::vector<std::string> a = {"-v", "error", "-nostdin"};
  const std::string d = std::to_string(seconds);
  for (const std::string& in : {"testsrc=size=320x180:rate=25:duration=" + d,
                                "sine=frequency=440:sample_rate=48000:duration=" + d}) {
    if (live) a.push_back("-re");
    for (const char* s : {"-f", "lavfi", "-i"}) a.push_back(s);
    a.push_back(in);
  }
  for (const char* s : {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-keyint_min", "25",
                        "-sc_threshold", "0", "-c:a", "aac", "-b:a", "64k", "-f", "hls", "-hls_time", "1"})
    a.push_back(s);
  for (const std::string& s : {std::string("-hls_list_size"), std::string(live ? "6" : "0"),
                               std::string("-hls_segment_filename"), out + "/seg%d.ts", out + "/index.m3u8"})
    a.push_back(s);
  if (!live) a.insert(a.end() - 1, {"-hls_playlist_type", "vod"});
  return a;
}

// A live source whose sound is a rendition of its own: out/master.m3u8 over
// out/video/ and out/aud/, 1 s segments of each.
std::vector<std::string> rendition_source_args(int seconds, const std::string& out) {
  std::vector<std::string> a = {"-v", "error", "-nostdin"};
  const std::string d = std::to_string(seconds);
  for (const std::string& in : {"testsrc=size=320x180:rate=25:duration=" + d,
                                "sine=frequency=440:sample_rate=48000:duration=" + d})
    a.insert(a.end(), {"-re", "-f", "lavfi", "-i", in});
  a.insert(a.end(), {"-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                     "-keyint_min", "25", "-sc_threshold", "0", "-c:a", "aac", "-b:a", "64k", "-f", "hls",
                     "-hls_time", "1", "-hls_list_size", "6", "-var_stream_map",
                     "a:0,agroup:aud,name:aud v:0,agroup:aud,name:video", "-master_pl_name", "master.m3u8",
                     "-hls_segment_filename", out + "/%v/seg%d.ts", out + "/%v/index.m3u8"});
  return a;
}

// A start a joiner may get: PAT, its PMT, then a key frame of the video.
bool joinable_start(const std::string& s, size_t at, unsigned video_pid) {
  if (ts_head(s, at).pid != 0) return false;
  const unsigned pmt = ts_pmt_pid(s, at);
  const TsHead first = ts_head(s, at + 2 * 188);
  return ts_head(s, at + 188).pid == pmt && first.pid == video_pid && first.unit_start && first.random_access;
}

// A player on its own thread: reads the stream into `body` (with small socket
// buffers, so that not reading is seen at once), pausing while `paused`.
class Player {
 public:
  explicit Player(const std::string& request, int rcvbuf = 0) {
    fd_ = ScopedFd(::socket(AF_INET, SOCK_STREAM, 0));
    if (rcvbuf > 0) setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7744);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !send_all(fd_.get(), request))
      return;
    thread_ = std::thread([this] { run(); });
  }
  ~Player() { close(); }
  void close() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    fd_.reset();
  }
  std::string body() {
    std::lock_guard<std::mutex> lock(mutex_);
    return split_reply(reply_).body;
  }
  uint64_t body_size() {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t at = reply_.find("\r\n\r\n");
    return at == std::string::npos ? 0 : reply_.size() - at - 4;
  }
  bool closed_by_server() const { return eof_; }
  std::atomic<bool> paused{false};

 private:
  void run() {
    char buf[65536];
    for (int i = 0; i < 1200 && !stop_; ++i) {  // at most 120 s
      if (paused) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n <= 0) {
        eof_ = true;
        break;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      reply_.append(buf, static_cast<size_t>(n));
    }
  }
  ScopedFd fd_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> eof_{false};
  std::mutex mutex_;
  std::string reply_;
};

class SharedChannel : public RealWorldHls {
 protected:
  void SetUp() override {
    RealWorldHls::SetUp();
    if (IsSkipped()) return;
    out = web.www() + "/live";
    fs::create_directories(out);
  }

  // Starts the live source and waits (bounded) for its first segments.
  void start_live(int seconds) {
    ffmpeg.reset(new Background(source_args(seconds, true, out)));
    ASSERT_GT(ffmpeg->pid, 0);
    for (int i = 0; i < 200 && !fs::exists(out + "/seg1.ts"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(out + "/seg1.ts"));
  }

  std::string segment(int i) { return read_file(out + "/seg" + std::to_string(i) + ".ts"); }

  // The segment that `body` starts with, its bytes being those of the
  // segments from there on without a gap; -1 when there is none.
  int aligned_start(const std::string& body) {
    for (int k = 0; fs::exists(out + "/seg" + std::to_string(k) + ".ts"); ++k) {
      std::string want;
      for (int i = k; want.size() < body.size() && fs::exists(out + "/seg" + std::to_string(i) + ".ts"); ++i)
        want += segment(i);
      if (!body.empty() && want.size() >= body.size() && want.compare(0, body.size(), body) == 0) return k;
    }
    return -1;
  }

  // Segment requests per path in nginx's log.
  std::map<std::string, int> segment_fetches() {
    std::map<std::string, int> n;
    for (const std::string& line : web.request_log()) {
      const size_t at = line.find("GET /live/");
      if (at == std::string::npos || line.find("/seg", at) == std::string::npos) continue;
      ++n[line.substr(at + 4, line.find(' ', at + 4) - at - 4)];
    }
    return n;
  }

  json streams() { return json_reply("/streams.json"); }

  bool err_line_containing(const std::string& text) {
    for (const std::string& l : server->err_lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  std::string out;
  std::unique_ptr<Background> ffmpeg;
  // The server with --share and a buffer bound of `bound`.
  void start_server(const std::string& bound = "4M", bool share = true) {
    std::vector<std::string> args = {bound};
    if (share) args.insert(args.begin(), "--share");
    server.reset(new ServerProcess(SP_BINARY, args));
    ASSERT_TRUE(server->start()) << server->error();
  }
  std::unique_ptr<ServerProcess> server;
};


TEST_F(SharedChannel, ThreePlayersJoiningApartShareOneDownloadFromSegmentStarts) {
  start_server();
  start_live(40);
  const std::string request = stream_request(web.url("/live/index.m3u8"));
  Player a(request);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Player b(request);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Player c(request);
  std::this_thread::sleep_for(std::chrono::seconds(4));

  const json s = streams();
  ASSERT_TRUE(s.is_object());
  ASSERT_EQ(s["streams"].size(), 1u) << s.dump();
  EXPECT_EQ(s["streams"][0]["player"], s["streams"][0]["players"][0]["player"]);
  EXPECT_EQ(s["streams"][0]["players"].size(), 3u) << s.dump();
  const std::string metrics = http_exchange("GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_NE(metrics.find("\nstreamproxy_players 3\n"), std::string::npos);
  EXPECT_NE(metrics.find("\nstreamproxy_active_streams 1\n"), std::string::npos);

  a.close();
  b.close();
  c.close();
  const auto left = Clock::now();
  json after;
  while (Clock::now() - left < std::chrono::seconds(5)) {
    after = streams();
    if (after.is_object() && after["streams"].empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double stop_s = std::chrono::duration<double>(Clock::now() - left).count();
  EXPECT_LT(stop_s, 3.0) << "the channel stops within 3 s of its last player";
  ASSERT_EQ(after["ended"].size(), 1u);
  EXPECT_EQ(after["ended"][0]["end_reason"], "player left");

  // The first player gets what a single stream gets: every segment from the first.
  const std::string ba = a.body(), bb = b.body(), bc = c.body();
  EXPECT_EQ(aligned_start(ba), 0);
  const int sb = aligned_start(bb), sc = aligned_start(bc);
  EXPECT_GE(sb, 1) << "a joiner starts at a segment start, within the three newest";
  EXPECT_GT(sc, sb);
  const auto fetched = segment_fetches();
  EXPECT_GE(fetched.size(), 8u);
  for (const auto& f : fetched) EXPECT_EQ(f.second, 1) << f.first << " fetched once";
  std::cout << "three players: " << ba.size() << ", " << bb.size() << " (from segment " << sb << "), "
            << bc.size() << " (from segment " << sc << ") bytes; " << fetched.size()
            << " segments fetched once each; channel stopped " << stop_s << " s after the last player\n";
}

// Not reading, with socket buffers of a few KiB, the stalled player is seen
// behind at once; the ring moves it on and at last drops it, while the two
// others get every segment within 2 s of its listing, and the server holds
// no more than the bound and a few MiB of working memory for all three.
// A source whose sound comes apart is remuxed once for the channel: the
// joiner's first bytes are the PAT and PMT the remux wrote at a video
// segment's start, from there it has the first player's bytes, and every
// segment of either track is fetched once.
TEST_F(SharedChannel, TwoPlayersShareOneRenditionChannelTheJoinerFromAVideoSegmentStart) {
  start_server();
  ffmpeg.reset(new Background(rendition_source_args(40, out)));
  ASSERT_GT(ffmpeg->pid, 0);
  for (int i = 0; i < 200 && !(fs::exists(out + "/video/seg2.ts") && fs::exists(out + "/master.m3u8")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(out + "/master.m3u8"));
  const std::string request = stream_request(web.url("/live/master.m3u8"));
  Player a(request);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  Player b(request);
  json both;
  for (int i = 0; i < 50; ++i) {
    both = streams();
    if (both.is_object() && both.value("streams", json::array()).size() == 1 &&
        both["streams"][0].value("players", json::array()).size() == 2)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // What the channel holds: the ring, at least two whole segments beside the
  // newest, never the remux's output buffer that the pump keeps empty.
  uint64_t least_held = UINT64_MAX;
  for (int i = 0; i < 25; ++i) {
    const json s = streams();
    if (s.is_object() && s.value("streams", json::array()).size() == 1)
      least_held = std::min<uint64_t>(least_held, s["streams"][0].value("buffered_bytes", uint64_t{0}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_GE(least_held, 40000u);
  ASSERT_TRUE(both.is_object());
  ASSERT_EQ(both["streams"].size(), 1u) << both.dump();
  EXPECT_EQ(both["streams"][0]["players"].size(), 2u) << both.dump();
  // The joiner leaves first: the first player then has all it had.
  b.close();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  a.close();
  const std::string ba = a.body(), bb = b.body();
  ASSERT_GT(ba.size(), 3 * 188u);
  ASSERT_GT(bb.size(), 100000u);

  // The first player's stream begins with its tables (an SDT may come
  // first); the video is the stream after the first PMT.
  size_t pat = 0;
  while (pat < 4 * 188 && ts_head(ba, pat).pid != 0) pat += 188;
  ASSERT_EQ(ts_head(ba, pat).pid, 0u);
  const unsigned pmt = ts_pmt_pid(ba, pat);
  const unsigned video_pid = ts_head(ba, pat + 2 * 188).pid;
  EXPECT_EQ(ts_head(bb, 0).pid, 0u) << "the joiner's first packet is a PAT";
  EXPECT_EQ(ts_head(bb, 188).pid, pmt) << "then the PMT";
  EXPECT_TRUE(joinable_start(bb, 0, video_pid)) << "then a key frame of the video";
  const size_t from = ba.find(bb.substr(0, 64 * 188));
  ASSERT_NE(from, std::string::npos) << "the joiner's bytes are the first player's";
  EXPECT_GT(from, 0u);
  EXPECT_EQ(from % 188, 0u);
  ASSERT_GE(ba.size(), from + bb.size());
  EXPECT_TRUE(ba.compare(from, bb.size(), bb) == 0) << "from there on without a gap";
  for (const std::string* body : {&ba, &bb}) {
    const TsReport r = check_ts(reinterpret_cast<const uint8_t*>(body->data()), body->size());
    EXPECT_EQ(r.cc_errors, 0u) << r.summary();
    EXPECT_EQ(r.lost_sync, 0u) << r.summary();
  }
  // Decoded up to its last segment start (the end is cut off mid-frame).
  size_t last = 0;
  for (size_t at = 188; at + 3 * 188 <= bb.size(); at += 188)
    if (joinable_start(bb, at, video_pid)) last = at;
  ASSERT_GT(last, 0u);
  const std::string file = out + "/../joiner.ts";
  write_file(file, bb.substr(0, last));
  EXPECT_EQ(decode_errors(file), "");

  const auto fetched = segment_fetches();
  int video = 0, audio = 0;
  for (const auto& f : fetched) {
    EXPECT_EQ(f.second, 1) << f.first << " fetched once";
    video += f.first.find("/video/") != std::string::npos;
    audio += f.first.find("/aud/") != std::string::npos;
  }
  EXPECT_GE(video, 8);
  EXPECT_GE(audio, 8);
  std::cout << "rendition channel: first player " << ba.size() << " bytes, joiner " << bb.size()
            << " bytes from byte " << from << " of the first's; " << video << " video and " << audio
            << " audio segments fetched once each; the channel held at least " << least_held << " bytes\n";
}

TEST_F(SharedChannel, AStalledPlayerSlowsNobodyAndIsDisconnectedOnceTooSlow) {
  if (max_send_buffer() > 65536) GTEST_SKIP() << "TCP buffers not capped (no network namespace)";
  const uint64_t bound = 300 * 1024;
  start_server("300K");
  start_live(40);
  const size_t rss0 = server->rss_kib();
  size_t rss_peak = rss0;
  const std::string request = stream_request(web.url("/live/index.m3u8"));
  Player a(request);
  Player stalled(request, 4096);
  stalled.paused = true;
  Player b(request);
  // When each segment was first listed, and what the readers held at each look.
  std::map<int, Clock::time_point> listed;
  struct Look {
    Clock::time_point at;
    uint64_t a, b;
  };
  std::vector<Look> looks;
  uint64_t seen_unread = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < 600 && (Clock::now() - t0 < std::chrono::seconds(25) ||
                              !err_line_containing("too slow - disconnected"));
       ++i) {
    const auto now = Clock::now();
    for (const std::string& line : split_lines(read_file(out + "/index.m3u8")))
      if (line.compare(0, 3, "seg") == 0) listed.emplace(std::stoi(line.substr(3)), now);
    looks.push_back(Look{now, a.body_size(), b.body_size()});
    rss_peak = std::max(rss_peak, server->rss_kib());
    // A channel that is starting has no players listed yet.
    if (i % 4 == 0) {
      const json s = streams();
      if (s.is_object() && s.value("streams", json::array()).size() == 1)
        for (const json& p : s["streams"][0].value("players", json::array()))
          seen_unread = std::max<uint64_t>(seen_unread, p.value("unread_bytes", uint64_t{0}));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(err_line_containing("fell behind - skipping "));
  // The skip is this player's alone: its jump is not mended, and the line says so.
  EXPECT_TRUE(err_line_containing(" (the jump is not marked in the stream)"));
  EXPECT_TRUE(err_line_containing("too slow - disconnected"));
  EXPECT_GT(seen_unread, 100000u) << "the stall was seen behind the socket buffers";

  // From the listing of a segment to both readers holding it, for every
  // segment listed once both were reading (before that, the channel's start
  // counts too).
  const std::string body_a = a.body(), body_b = b.body();
  const int start_a = aligned_start(body_a), start_b = aligned_start(body_b);
  ASSERT_GE(start_a, 0);
  ASSERT_GE(start_b, 0);
  auto first_look_holding = [&](int k) {
    uint64_t need_a = 0, need_b = 0;
    for (int i = 0; i <= k; ++i) {
      const uint64_t n = fs::file_size(out + "/seg" + std::to_string(i) + ".ts");
      if (i >= start_a) need_a += n;
      if (i >= start_b) need_b += n;
    }
    for (const Look& l : looks)
      if (l.a >= need_a && l.b >= need_b) return l.at;
    return Clock::time_point::max();
  };
  Clock::time_point reading = Clock::time_point::max();
  for (const Look& l : looks)
    if (l.a > 0 && l.b > 0) {
      reading = l.at;
      break;
    }
  double worst_s = 0;
  int timed = 0;
  for (const auto& seg : listed) {
    if (seg.second <= reading || seg.first < std::max(start_a, start_b)) continue;
    // The newest listings may still be on their way when the looks end.
    if (looks.back().at - seg.second < std::chrono::seconds(3)) continue;
    const double late = std::chrono::duration<double>(first_look_holding(seg.first) - seg.second).count();
    EXPECT_LT(late, 2.0) << "segment " << seg.first << " reached both readers " << late << " s after its listing";
    worst_s = std::max(worst_s, late);
    ++timed;
  }
  EXPECT_GE(timed, 10);

  const size_t growth_kib = rss_peak - rss0;
  EXPECT_LE(growth_kib, (bound / 1024 + 8 * 1024) * sanitizers::kMemoryFactor)
      << "RSS from " << rss0 << " KiB to " << rss_peak << " KiB";
  const std::string metrics = http_exchange("GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(metrics.find("\nstreamproxy_player_skips_total 0\n"), std::string::npos);
  std::cout << "stalled player: " << seen_unread << " unread bytes seen at most; " << timed
            << " segments reached both readers at most " << worst_s << " s after their listing; RSS grew "
            << growth_kib << " KiB (bound " << bound / 1024 << " KiB)\n";
}

TEST_F(SharedChannel, APlayerPausedPastTheSendTimeOutResumesWithoutAGap) {
  start_server();
  start_live(40);
  const std::string request = stream_request(web.url("/live/index.m3u8"));
  Player other(request);
  Player p(request, 4096);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  p.paused = true;
  std::this_thread::sleep_for(std::chrono::seconds(20));
  p.paused = false;
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const std::string body = p.body();
  p.close();
  other.close();
  EXPECT_EQ(aligned_start(body), 0) << "every byte from the first, none skipped";
  EXPECT_GT(body.size(), 500000u);
  EXPECT_FALSE(err_line_containing("fell behind"));
  std::cout << "paused 20 s: " << body.size() << " bytes, contiguous\n";
}

TEST_F(SharedChannel, OnDemandSourcesAreNeverShared) {
  const ProcessResult made = ServerProcess::run(kFfmpeg, source_args(4, false, out), 120000);
  ASSERT_TRUE(made.exited && made.status == 0) << made.err;
  start_server();
  std::string whole;
  for (int i = 0; fs::exists(out + "/seg" + std::to_string(i) + ".ts"); ++i) whole += segment(i);
  const std::string request = stream_request(web.url("/live/index.m3u8"));
  std::string r1, r2;
  std::thread t1([&] { r1 = http_exchange(request, 30000); });
  std::thread t2([&] { r2 = http_exchange(request, 30000); });
  t1.join();
  t2.join();
  EXPECT_TRUE(split_reply(r1).body == whole);
  EXPECT_TRUE(split_reply(r2).body == whole);
  for (const auto& f : segment_fetches()) EXPECT_EQ(f.second, 2) << f.first << " fetched by each";
  const json s = json_reply("/streams.json");
  ASSERT_EQ(s["ended"].size(), 2u);
  for (const json& e : s["ended"]) {
    EXPECT_EQ(e["end_reason"], "completed");
    EXPECT_FALSE(e.contains("players"));
  }
}

// A live window that never moves (a finished encode without its end tag):
// a single stream and the lone player of a channel see the same segments, and
// get the same bytes, until the engine stops waiting for news.
TEST_F(SharedChannel, OnePlayerAloneGetsTheBytesOfASingleStream) {
  const ProcessResult made = ServerProcess::run(kFfmpeg, source_args(6, false, out), 120000);
  ASSERT_TRUE(made.exited && made.status == 0) << made.err;
  std::string playlist;
  for (const std::string& line : split_lines(read_file(out + "/index.m3u8")))
    if (line != "#EXT-X-ENDLIST" && line.compare(0, 21, "#EXT-X-PLAYLIST-TYPE:") != 0) playlist += line + "\n";
  write_file(out + "/index.m3u8", playlist);
  const std::string request = stream_request(web.url("/live/index.m3u8"));
  std::string body[2];
  for (int share = 0; share < 2; ++share) {
    start_server("4M", share == 1);
    body[share] = split_reply(http_exchange(request, 60000)).body;
    // Both end where the engine gives up on a window that does not move.
    EXPECT_TRUE(err_line_containing("no new chunks in many playlist reloads")) << share;
    server->stop();
  }
  EXPECT_GT(body[0].size(), 100000u);
  EXPECT_EQ(body[0].size(), body[1].size());
  EXPECT_TRUE(body[0] == body[1]) << "one player of a channel gets a single stream's bytes";
  std::cout << "alone: " << body[0].size() << " bytes without --share, " << body[1].size() << " with\n";
}

// Two real players on one channel, the second joining 3 s after the first,
// play to the end of a 60 s live encode: no decode error, every segment
// fetched once, and the channel ended by its source.
TEST_F(SharedChannel, MpvAndFfmpegPlayOneChannelToTheEndOfALiveWindow) {
  if (access("/usr/bin/mpv", X_OK) != 0) GTEST_SKIP() << "mpv is not installed";
  start_server();
  start_live(60);
  const std::string url = "http://127.0.0.1:7744/stream?url=" + query_escape(web.url("/live/index.m3u8"));
  ProcessResult by_mpv, by_ffmpeg;
  std::thread mpv([&] {
    by_mpv = ServerProcess::run("/usr/bin/mpv", {"--no-config", "--vo=null", "--ao=null", "--msg-level=all=warn", url},
                                150000);
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::thread ffmpeg_player([&] {
    by_ffmpeg = ServerProcess::run(kFfmpeg, {"-v", "error", "-nostdin", "-i", url, "-map", "0:v", "-f", "framecrc", "-"},
                                   150000);
  });
  size_t most_players = 0;
  for (int i = 0; i < 100 && most_players < 2; ++i) {
    const json s = streams();
    if (s.is_object() && s.value("streams", json::array()).size() == 1)
      most_players = std::max(most_players, s["streams"][0].value("players", json::array()).size());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  mpv.join();
  ffmpeg_player.join();
  EXPECT_EQ(most_players, 2u) << "both in one channel";

  // Both call a body that ends by a close "premature" and ffmpeg then reads
  // an I/O error at its end; anything else (a decoder's complaint) counts.
  auto complaints = [](const std::string& text) {
    std::string left;
    for (const std::string& line : split_lines(text))
      if (line.find("Stream ends prematurely") == std::string::npos &&
          line.find("Input/output error") == std::string::npos && line.find("Last message repeated") == std::string::npos)
        left += line + "\n";
    return left;
  };
  EXPECT_TRUE(by_mpv.exited && by_mpv.status == 0) << by_mpv.out << by_mpv.err;
  EXPECT_EQ(complaints(by_mpv.out + by_mpv.err), "");
  EXPECT_TRUE(by_ffmpeg.exited && by_ffmpeg.status == 0) << by_ffmpeg.err;
  EXPECT_EQ(complaints(by_ffmpeg.err), "");
  // The joiner starts a few segments back from the live edge and stays to the end.
  size_t frames = 0;
  for (const std::string& line : split_lines(by_ffmpeg.out)) frames += line.compare(0, 2, "0,") == 0 ? 1 : 0;
  EXPECT_GE(frames, 25u * 50);
  const auto fetched = segment_fetches();
  EXPECT_GE(fetched.size(), 55u);
  for (const auto& f : fetched) EXPECT_EQ(f.second, 1) << f.first << " fetched once";
  const json s = streams();
  ASSERT_EQ(s["ended"].size(), 1u) << s.dump();
  EXPECT_EQ(s["ended"][0]["end_reason"], "completed");
  std::cout << "mpv and ffmpeg: " << frames << " frames decoded by ffmpeg, " << fetched.size()
            << " segments fetched once each\n";
}

}  // namespace
