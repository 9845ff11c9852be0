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

namespace {

using Reply = FakeUpstream::Reply;

constexpr uint64_t kMaxBuffer = 1 << 20;  // the slow player fills it
const std::string kKey = "0123456789abcdef";

size_t entries_in(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  size_t n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

struct ProcCounts {
  size_t fds, threads;
  bool operator==(const ProcCounts& o) const { return fds == o.fds && threads == o.threads; }
};
ProcCounts counts_of(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  return {entries_in(base + "/fd"), entries_in(base + "/task")};
}
// Waits (bounded) until the counts equal `want`; the last counts seen.
ProcCounts settle_to(pid_t pid, const ProcCounts& want) {
  ProcCounts now = counts_of(pid);
  for (int i = 0; i < 200 && !(now == want); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = counts_of(pid);
  }
  return now;
}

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

// What a row sets up and what it expects.
struct Scene {
  FakeUpstream up;
  size_t out_from = 0, err_from = 0;  // this row's log lines start here
  std::string master_url;
  std::string query;        // appended to the stream request's query
  std::string want;         // exact body the player must receive
  std::vector<std::string> err_lines, out_lines;  // exact lines this row must log
  // Lines that must appear exactly this many times.
  std::vector<std::pair<std::string, size_t>> err_counts;
  // The player; the default reads the whole stream and compares it with `want`.
  std::function<void(Scene&, ServerProcess&)> play;
  std::shared_ptr<void> keep;  // extra origins living as long as the row

  // Serves segment `name` with deterministic bytes and returns them.
  std::string segment(const std::string& name, size_t size, unsigned seed) {
    const std::string plain = hls_bytes(size, seed);
    Reply r;
    r.body = plain;
    up.set("/" + name, r);
    return plain;
  }
  void text(const std::string& target, const std::string& body, int status = 200,
            const std::string& reason = "OK") {
    Reply r;
    r.status = status;
    r.reason = reason;
    r.body = body;
    up.set(target, r);
  }
  // A one-variant stream whose media playlist has these entries and ends.
  void vod(const std::vector<std::string>& entries, uint32_t first_seq = 0) {
    text("/v.m3u8", media_playlist(1, first_seq, entries, true));
    text("/master.m3u8", master_playlist({{500000, up.url("/v.m3u8")}}));
    master_url = up.url("/master.m3u8");
  }
  // n plain segments "s<i>.ts" of `size` bytes; returns their URLs and adds
  // their bytes to `want` (except those listed in `skip`).
  std::vector<std::string> plain_segments(int n, size_t size, std::vector<int> skip = {}) {
    std::vector<std::string> urls;
    for (int i = 0; i < n; ++i) {
      const std::string name = "s" + std::to_string(i) + ".ts";
      const std::string bytes = segment(name, size + 7 * i, 100u + i);
      if (std::find(skip.begin(), skip.end(), i) == skip.end()) want += bytes;
      urls.push_back(up.url("/" + name));
    }
    return urls;
  }
};

// True when a line from `from` on equals `line`, or starts with it when `line`
// ends in a space (the rest is a measured value).
bool logged(const std::vector<std::string>& lines, size_t from, const std::string& line) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i] == line || (line.back() == ' ' && lines[i].compare(0, line.size(), line) == 0))
      return true;
  return false;
}

// Waits (bounded) for a line of this row on standard output or error.
bool wait_logged(const ServerProcess& server, const Scene& s, bool err, const std::string& line,
                 int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (err ? logged(server.err_lines(), s.err_from, line) : logged(server.out_lines(), s.out_from, line))
      return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string stream_url_request(const Scene& s) {
  std::string req = stream_request(s.master_url);
  if (!s.query.empty()) req.insert(req.find(" HTTP/1.1"), s.query);
  return req;
}


// Opens a stream and reads its head; the socket is returned open.
ScopedFd open_stream(const Scene& s, int rcvbuf = 0) {
  ScopedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (rcvbuf) setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kServerPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_TRUE(send_all(fd.get(), stream_url_request(s)));
  std::string head(kStreamHead.size(), '\0');
  size_t got = 0;
  while (got < head.size()) {
    ssize_t n = read(fd.get(), &head[got], head.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(head, kStreamHead);
  return fd;
}

// Reads the stream to its end; its body must be exactly the row's bytes.
void expect_rest_of_stream(int fd, const Scene& s) {
  const std::string body = read_until_close(fd, 60000);
  EXPECT_EQ(body.size(), s.want.size());
  EXPECT_TRUE(body == s.want) << "stream bytes differ";
}

size_t segment_requests(const FakeUpstream& up) {
  size_t n = 0;
  for (const auto& r : up.requests()) n += r.target.find(".ts") != std::string::npos;
  return n;
}

// Downloading comes to rest (no segment asked for during 1.5 s; bounded
// wait: socket buffers may still take bytes for a while) before all of
// `total` were asked for.
void expect_downloading_stopped(const FakeUpstream& up, size_t total, const char* why) {
  size_t asked = segment_requests(up);
  bool resting = false;
  for (int i = 0; i < 10 && !resting; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const size_t now = segment_requests(up);
    resting = now == asked;
    asked = now;
  }
  EXPECT_TRUE(resting) << why;
  EXPECT_LT(asked, total) << why;
}

std::string stats_field(const std::string& body, const std::string& name) {
  std::smatch m;
  std::regex re("\"" + name + "\": ([0-9]+)");
  return std::regex_search(body, m, re) ? m[1].str() : std::string();
}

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

struct Row {
  const char* name;
  void (*arrange)(Scene&);
};

const Row kRows[] = {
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

class FaultMatrix : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess(SP_BINARY, {std::to_string(kMaxBuffer)});
    if (!server_->start()) ADD_FAILURE() << server_->error();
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
    GetParam().arrange(s);
    if (s.play) {
      s.play(s, server);
    } else {
      ScopedFd fd = open_stream(s);
      expect_rest_of_stream(fd.get(), s);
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

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
