// Upstream and player faults against the real binary, one server for the whole
// table. Each row arranges a fault, plays the stream and checks the exact bytes
// the player got and the server's own log lines; after every row the server
// must answer /stats.json and be back to the descriptors and threads it had
// before the row.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/stream_client.h"
#include "support/fake_upstream.h"
#include "support/hls_fixture.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "fault_scene.h"

namespace {

using namespace faults;

// A one-path origin whose first connection gets half a head and then a reset
// (RST, not a clean close); later connections get the whole reply.
class ResetOnceOrigin {
 public:
  explicit ResetOnceOrigin(std::string body) : body_(std::move(body)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~ResetOnceOrigin() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/r/seg.ts"; }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ScopedFd c(accept(fd_, nullptr, nullptr));
      if (!c.valid()) continue;
      std::string head;
      char buf[2048];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c.get(), POLLIN, 0};
        if (poll(&q, 1, 2000) <= 0) break;
        ssize_t n = read(c.get(), buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
      if (++connections_ == 1) {
        send_all(c.get(), reply.substr(0, 25));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        linger l{1, 0};
        setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      } else {
        send_all(c.get(), reply + body_);
      }
    }
  }

  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// ---- the rows ----

void connection_refused(Scene& s) {
  s.master_url = "http://127.0.0.1:" + std::to_string(FakeUpstream::refused_port()) + "/m.m3u8";
  for (int i = 1; i <= 6; ++i) s.err_lines.push_back("get common failed - retry " + std::to_string(i));
  s.out_lines = {"failed to get master playlist"};
  s.err_lines.push_back("start_refreshing failed!");
}

void reset_in_the_head(Scene& s) {
  const std::string bytes = hls_bytes(300000, 7);
  auto origin = std::make_shared<ResetOnceOrigin>(bytes);
  s.keep = origin;
  std::vector<std::string> urls = s.plain_segments(2, 100000);
  urls.insert(urls.begin() + 1, origin->url());
  s.want = s.want.substr(0, 100000) + bytes + s.want.substr(100000);
  s.vod(urls);
  s.err_lines = {"recv error", "Excep: recv error", "chunk get from " + origin->url() + " FAILED",
                 "retry chunk get from " + origin->url() + " starting from byte 0"};
}

void stall_before_status_line(Scene& s) {
  std::vector<std::string> urls = s.plain_segments(3, 120000);
  Reply stalled;
  stalled.stall_before_status_ms = -1;
  s.up.push("/s1.ts", stalled);
  s.vod(urls);
  s.err_lines = {"Excep: recv timeout1", "chunk get from " + urls[1] + " FAILED",
                 "retry chunk get from " + urls[1] + " starting from byte 0"};
}

void stall_mid_body_resumes(Scene& s) {
  std::vector<std::string> urls = s.plain_segments(3, 300000);
  Reply stalled;
  stalled.body = hls_bytes(300007, 101);
  stalled.stall_at_body_byte = 100000;
  stalled.stall_ms = -1;
  s.up.push("/s1.ts", stalled);
  s.vod(urls);
  s.err_lines = {"Excep: recv timeout2", "DEBUG: from bytes specified! 100000",
                 "retry chunk get from " + urls[1] + " starting from byte 100000"};
}

void garbage_status_line(Scene& s) {
  std::vector<std::string> urls = s.plain_segments(3, 50000);
  Reply garbage;
  garbage.raw = "SPAM 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  garbage.close_after = true;
  s.up.push("/s1.ts", garbage);
  s.vod(urls);
  s.err_lines = {"Not HTTP/1.x?"};
  s.out_lines = {"Trying to reconnect when read response failed"};
}

// A segment that always fails is dropped after four attempts; the next plays.
void failing_segment(Scene& s, int status, const std::string& reason) {
  std::vector<std::string> urls = s.plain_segments(3, 50000, {1});
  s.text("/s1.ts", "no", status, reason);
  s.vod(urls);
  s.err_counts = {{"chunk get from " + urls[1] + " FAILED", 4},
                  {"HTTP response first_line: HTTP/1.1 " + std::to_string(status) + " " + reason, 24}};
}
void segment_500(Scene& s) { failing_segment(s, 500, "Internal Server Error"); }
void segment_404(Scene& s) { failing_segment(s, 404, "Not Found"); }

// The first segment is encrypted with a key that cannot be had; the others are
// plain and play.
void bad_key(Scene& s, int status, const std::string& key_bytes) {
  s.text("/k.bin", key_bytes, status, status == 200 ? "OK" : "Not Found");
  Reply enc;
  enc.body = aes128_cbc_encrypt(hls_bytes(64000, 3), kKey);
  s.up.set("/e0.ts", enc);
  std::vector<std::string> plain = s.plain_segments(2, 40000);
  const std::string e0 = s.up.url("/e0.ts");
  s.vod({"#EXT-X-KEY:METHOD=AES-128,URI=\"" + s.up.url("/k.bin") + "\"", e0,
         "#EXT-X-KEY:METHOD=NONE", plain[0], plain[1]});
  s.err_counts = {{"chunk get from " + e0 + " FAILED", 4}};
}
void key_404(Scene& s) { bad_key(s, 404, "gone"); }
void key_of_15_bytes(Scene& s) { bad_key(s, 200, kKey.substr(0, 15)); }

// The connection drops inside an encrypted segment, away from a block edge;
// the resumed request continues the decryption.
void truncated_encrypted_segment(Scene& s) {
  std::vector<std::string> entries = {"#EXT-X-KEY:METHOD=AES-128,URI=\"" + s.up.url("/k.bin") + "\""};
  s.text("/k.bin", kKey);
  for (int i = 0; i < 3; ++i) {
    const std::string plain = hls_bytes(200000 + 5 * i, 40u + i);
    Reply r;
    r.body = aes128_cbc_encrypt(plain, kKey);
    const std::string target = "/e" + std::to_string(i) + ".ts";
    s.up.set(target, r);
    if (i == 1) {
      r.stall_at_body_byte = 100003;
      r.stall_ms = 0;
      r.close_after_stall = true;
      s.up.push(target, r);
    }
    s.want += plain;
    entries.push_back(s.up.url(target));
  }
  s.vod(entries);
  s.err_lines = {"chunk get from " + entries[2] + " FAILED",
                 "retry chunk get from " + entries[2] + " starting from byte 100003"};
}

// Two variants of equal bandwidth: the first is chosen, its playlist is no m3u,
// so it is dropped and the second plays.
void playlist_not_m3u(Scene& s) {
  s.text("/bad.m3u8", "<html><body>Moved</body></html>\n");
  std::vector<std::string> urls = s.plain_segments(3, 60000);
  s.text("/v.m3u8", media_playlist(1, 0, urls, true));
  s.text("/master.m3u8", master_playlist({{700000, s.up.url("/bad.m3u8")}, {700000, s.up.url("/v.m3u8")}}));
  s.master_url = s.up.url("/master.m3u8");
  s.err_lines = {"This is not m3u playlist!", "Unable to refresh variant of playlist",
                 "marking this variant as invalid"};
}

// 100000 segment lines; the player starts two before the end.
void playlist_of_100000_lines(Scene& s) {
  std::vector<std::string> urls;
  for (int i = 0; i < 50000; ++i) urls.push_back(s.up.url("/big/" + std::to_string(i) + ".ts"));
  s.want = s.segment("big/49998.ts", 70000, 1) + s.segment("big/49999.ts", 70001, 2);
  s.vod(urls, 1000);
  s.query = "&startFrom=-2";
  s.out_lines = {"got chunk (seq 50998) from " + urls[49998] + " with size 70000, speed "};
}

void zero_byte_segment(Scene& s) {
  std::vector<std::string> urls = s.plain_segments(3, 80000);
  s.text("/empty.ts", "");
  urls.insert(urls.begin() + 1, s.up.url("/empty.ts"));
  s.vod(urls);
  s.out_lines = {"got chunk (seq 1) from " + urls[1] + " with size 0, speed "};
}

// Every cache server of the ring refuses; once the map names a live server the
// stream goes on with no byte lost.
void ring_fails_then_map_update(Scene& s) {
  const std::string dead1 = "127.0.0.1:" + std::to_string(FakeUpstream::refused_port());
  const std::string dead2 = "127.0.0.1:" + std::to_string(FakeUpstream::refused_port());
  std::vector<std::string> direct = s.plain_segments(3, 90000);
  std::vector<std::string> urls;
  for (int i = 0; i < 3; ++i) urls.push_back("http://@/s" + std::to_string(i) + ".ts");
  s.vod(urls);
  s.err_lines = {"no valid ring found"};
  s.out_lines = {"Invalidating cache server " + dead1, "Invalidating cache server " + dead2};
  const std::string set_dead = "GET /update-cache-map?chunk=" + dead1 + "," + dead2 + " HTTP/1.1\r\n\r\n";
  EXPECT_NE(http_exchange(set_dead).find("\r\n\r\n\"OK\"\n"), std::string::npos);
  s.play = [](Scene& sc, ServerProcess& server) {
    ScopedFd fd = open_stream(sc);
    EXPECT_TRUE(wait_logged(server, sc, true, "no valid ring found", 15000));
    const std::string update =
        "GET /update-cache-map?chunk=" + sc.up.server_name() + " HTTP/1.1\r\n\r\n";
    EXPECT_NE(http_exchange(update).find("\r\n\r\n\"OK\"\n"), std::string::npos);
    expect_rest_of_stream(fd.get(), sc);
  };
}

// The player does not read: the buffer fills to its maximum and downloading
// pauses; then it reads everything, and nothing is lost.
void slow_player(Scene& s) {
  // More than the socket buffers on both sides and the block buffer hold.
  std::vector<std::string> urls = s.plain_segments(40, 500000);
  s.vod(urls);
  s.out_lines = {"buffer is full - not downloading more chunks ..."};
  s.play = [](Scene& sc, ServerProcess& server) {
    ScopedFd fd = open_stream(sc, 16384);
    ASSERT_TRUE(wait_logged(server, sc, false, "buffer is full - not downloading more chunks ...", 20000));
    expect_downloading_stopped(sc.up, 40, "downloading went on with a full buffer");
    const std::string stats = http_exchange("GET /stats.json HTTP/1.1\r\n\r\n");
    EXPECT_GE(std::stoull("0" + stats_field(stats, "cbuff_size")), kMaxBuffer >> 10) << stats;
    expect_rest_of_stream(fd.get(), sc);
  };
}

// The player resets its connection mid-stream: the stream ends and downloading stops.
void vanishing_player(Scene& s) {
  std::vector<std::string> urls = s.plain_segments(24, 500000);
  s.vod(urls);
  s.play = [](Scene& sc, ServerProcess& server) {
    {
      ScopedFd fd = open_stream(sc);
      char buf[65536];
      size_t got = 0;
      while (got < 200000) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      linger l{1, 0};
      setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    EXPECT_TRUE(wait_logged(server, sc, true, "mpl finish and cleanup!", 15000));
    EXPECT_TRUE(wait_logged(server, sc, false, "MasterPlaylist::finish", 15000));
    expect_downloading_stopped(sc.up, 24, "downloading went on for a gone player");
  };
}


const Row kTolerableRows[] = {
    {"ConnectionRefused", connection_refused},
    {"ResetInTheHead", reset_in_the_head},
    {"StallBeforeStatusLine", stall_before_status_line},
    {"StallMidBodyResumes", stall_mid_body_resumes},
    {"GarbageStatusLine", garbage_status_line},
    {"Segment500", segment_500},
    {"Segment404", segment_404},
    {"Key404", key_404},
    {"KeyOf15Bytes", key_of_15_bytes},
    {"TruncatedEncryptedSegment", truncated_encrypted_segment},
    {"PlaylistNotM3u", playlist_not_m3u},
    {"PlaylistOf100000Lines", playlist_of_100000_lines},
    {"ZeroByteSegment", zero_byte_segment},
    {"RingFailsThenMapUpdate", ring_fails_then_map_update},
    {"SlowPlayer", slow_player},
    {"VanishingPlayer", vanishing_player},
};

std::vector<Row> all_rows() {
  std::vector<Row> rows(std::begin(kTolerableRows), std::end(kTolerableRows));
  rows.insert(rows.end(), hostile_rows().begin(), hostile_rows().end());
  rows.insert(rows.end(), rendition_rows().begin(), rendition_rows().end());
  return rows;
}

class FaultMatrix : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess(SP_BINARY, {std::to_string(kMaxBuffer)});
    // No row tests the 15 s no-data end; on a starved machine a sanitizer
    // build can take longer than that to reach the first byte of a big playlist.
    server_->set_env("STREAMPROXY_NO_DATA_LIMIT_S", "120");
    if (!server_->start()) ADD_FAILURE() << server_->error();
    EXPECT_TRUE(server_->wait_out_line("no-data limit of streams: 120 s (STREAMPROXY_NO_DATA_LIMIT_S)", 5000));
    // The idle server's own counts: main thread, standard streams, listener,
    // and whatever a runtime starts with the first thread (a sanitizer's
    // helper thread), hence one request first. A reply's thread ends just
    // after it closes its socket, so a row starts only once the server is
    // back to these.
    http_exchange("GET /stats.json HTTP/1.1\r\n\r\n");
    idle_ = counts_of(server_->pid());
    for (int steady = 0, i = 0; steady < 5 && i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const ProcCounts now = counts_of(server_->pid());
      steady = now == idle_ ? steady + 1 : 0;
      idle_ = now;
    }
  }
  static void TearDownTestSuite() {
    EXPECT_TRUE(server_->running()) << "the server ended during the matrix";
    delete server_;
    server_ = nullptr;
  }
  static ServerProcess* server_;
  static ProcCounts idle_;
};
ServerProcess* FaultMatrix::server_ = nullptr;
ProcCounts FaultMatrix::idle_{0, 0};

size_t count_of(const std::vector<std::string>& lines, size_t from, const std::string& line) {
  size_t n = 0;
  for (size_t i = from; i < lines.size(); ++i) n += lines[i] == line;
  return n;
}
TEST_P(FaultMatrix, OutcomeAndNothingLeftBehind) {
  ServerProcess& server = *server_;
  ASSERT_TRUE(server.running());
  const ProcCounts before = settle_to(server.pid(), idle_);
  ASSERT_EQ(before.fds, idle_.fds);
  ASSERT_EQ(before.threads, idle_.threads);
  {
    Scene s;
    s.out_from = server.out_lines().size();
    s.err_from = server.err_lines().size();
    s.idle = idle_;
    GetParam().arrange(s);
    if (s.play) {
      s.play(s, server);
    } else {
      ScopedFd fd = open_stream(s);
      expect_rest_of_stream(fd.get(), s);
      s.left_at = std::chrono::steady_clock::now();
    }
    if (s.release_within_ms > 0) {
      // Measured before the scene's upstreams go away and could end a wait themselves.
      const ProcCounts now = settle_to(server.pid(), before);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - s.left_at).count();
      EXPECT_EQ(now.threads, before.threads) << "threads still running";
      EXPECT_EQ(now.fds, before.fds) << "descriptors still open";
      EXPECT_LT(ms, s.release_within_ms) << "threads released late";
      RecordProperty("release_ms", static_cast<int>(ms));
      std::printf("[ release  ] %s: threads and descriptors back to idle %lld ms after the player left\n",
                  GetParam().name, static_cast<long long>(ms));
    }
    ASSERT_TRUE(wait_logged(server, s, true, "mpl finish and cleanup!", 20000));
    const std::vector<std::string> out = server.out_lines();
    const std::vector<std::string> err = server.err_lines();
    for (const std::string& l : s.out_lines) EXPECT_TRUE(logged(out, s.out_from, l)) << "stdout lacks: " << l;
    for (const std::string& l : s.err_lines) EXPECT_TRUE(logged(err, s.err_from, l)) << "stderr lacks: " << l;
    for (const auto& c : s.err_counts) EXPECT_EQ(count_of(err, s.err_from, c.first), c.second) << c.first;
    EXPECT_EQ(count_of(err, s.err_from, "mpl finish and cleanup!"), 1u);
  }

  // Back to where it was: same descriptors and threads (the stream's threads
  // are joined and its sockets closed), and the control path answers.
  const ProcCounts after = settle_to(server.pid(), before);
  EXPECT_EQ(after.fds, before.fds) << "descriptors left open";
  EXPECT_EQ(after.threads, before.threads) << "threads left running";
  const std::string stats = http_exchange("GET /stats.json HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(std::regex_search(
      stats, std::regex("\r\n\r\n\\{\"last_chunk_speed\": [0-9]+,\"avg_speed\": [0-9]+,"
                        "\"cbuff_size\": [0-9]+,\"selected_profile\": [0-9]+\\}\n$")))
      << stats;
  EXPECT_TRUE(server.running());
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(all_rows()),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
