// Fault-matrix rows for upstreams and players that break the rules on purpose
// or never end: black holes, trickles, endless and huge heads and bodies,
// lying lengths, and bodies that are whole though not cleanly ended. Rows
// whose stream must end early are judged by how soon the server is back to
// idle once the player has left.
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "buffer/cbuffer.h"
#include "fault_scene.h"
#include "support/black_hole.h"
#include "support/sanitizers.h"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long kReleaseMs = 3000;

// One connection at a time: reads the request head, writes `prefix`, then one
// byte every `gap_ms` until the origin is destroyed.
class TrickleOrigin {
 public:
  TrickleOrigin(std::string prefix, long gap_ms) : prefix_(std::move(prefix)), gap_ms_(gap_ms) {
    fd_ = ScopedFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_.get(), 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~TrickleOrigin() {
    stop_ = true;
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  bool pause(long ms) {
    for (long t = 0; t < ms && !stop_; t += 20) std::this_thread::sleep_for(milliseconds(20));
    return !stop_;
  }
  void serve() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ScopedFd c(accept(fd_.get(), nullptr, nullptr));
      if (!c.valid()) continue;
      char buf[4096];
      if (read(c.get(), buf, sizeof buf) <= 0) continue;  // the request head, in one piece on loopback
      if (!send_all(c.get(), prefix_)) continue;
      while (pause(gap_ms_) && send_all(c.get(), "x")) {
      }
    }
  }

  std::string prefix_;
  long gap_ms_;
  ScopedFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A stream whose second segment comes from `url`; the first plays.
void second_segment_from(Scene& s, const std::string& url) {
  std::vector<std::string> urls = s.plain_segments(1, 60000);
  urls.push_back(url);
  s.vod(urls);
}

void black_holed_master(Scene& s) {
  auto hole = std::make_shared<BlackHole>();
  s.keep = hole;
  s.master_url = "http://127.0.0.1:" + std::to_string(hole->port()) + "/m.m3u8";
  s.err_lines = {"start_refreshing failed!"};
  leave_after(s, 1500);
}

void black_holed_segment_host(Scene& s) {
  auto hole = std::make_shared<BlackHole>();
  s.keep = hole;
  second_segment_from(s, "http://127.0.0.1:" + std::to_string(hole->port()) + "/s.ts");
  s.err_lines = {"ERR: connect timeout"};
  leave_after(s, 2500);
}

// One byte within every single receive wait (2 s), forever: every 1.5 s, not
// the 1.9 s a quiet machine would allow, so that a busy one never turns a
// late byte into a time-out that ends the download for another reason.
constexpr long kTrickleGapMs = 1500;

void head_trickled_forever(Scene& s) {
  auto origin = std::make_shared<TrickleOrigin>("HTTP/1.1 200 OK\r\nX-Slow: ", kTrickleGapMs);
  s.keep = origin;
  second_segment_from(s, origin->url("/s.ts"));
  leave_after(s, 2500);
}

void body_trickled_forever(Scene& s) {
  auto origin = std::make_shared<TrickleOrigin>("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n",
                                                kTrickleGapMs);
  s.keep = origin;
  second_segment_from(s, origin->url("/s.ts"));
  leave_after(s, 2500);
}

// A head without end and then one of 100 KB of headers: each attempt fails
// after 64 KiB with a line, the third gets the segment, and nothing is lost.
void heads_beyond_64_kib(Scene& s) {
  std::vector<std::string> urls = s.plain_segments(3, 70000);
  Reply endless;
  endless.raw = "HTTP/1.1 200 OK\r\n" + std::string(200000, 'h');
  endless.close_after = true;
  s.up.push("/s1.ts", endless);
  Reply huge;
  huge.body = "never delivered";
  for (int i = 0; i < 2000; ++i) huge.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(40, 'f'));
  s.up.push("/s1.ts", huge);
  s.vod(urls);
  s.err_counts = {{"Response head larger than 65536 bytes", 2}};
  s.release_within_ms = kReleaseMs;
}

// The first variant's playlist is 20 MB: it is refused with a line, the
// variant dropped, and the second one plays.
void playlist_beyond_16_mib(Scene& s) {
  Reply huge;
  huge.body = "#EXTM3U\n# filler comment line\n";
  huge.repeat = 700000;
  s.up.set("/huge.m3u8", huge);
  std::vector<std::string> urls = s.plain_segments(3, 60000);
  s.text("/v.m3u8", media_playlist(1, 0, urls, true));
  s.text("/master.m3u8", master_playlist({{700000, s.up.url("/huge.m3u8")}, {700000, s.up.url("/v.m3u8")}}));
  s.master_url = s.up.url("/master.m3u8");
  s.err_lines = {"Body larger than 16777216 bytes", "Unable to refresh variant of playlist",
                 "marking this variant as invalid"};
  s.release_within_ms = kReleaseMs;
}

// A "key" of 100 KB is no key: the encrypted segment is dropped after its
// attempts, the plain ones after it play.
void key_beyond_512_bytes(Scene& s) {
  s.text("/k.bin", std::string(100000, 'k'));
  Reply enc;
  enc.body = aes128_cbc_encrypt(hls_bytes(64000, 3), kKey);
  s.up.set("/e0.ts", enc);
  std::vector<std::string> plain = s.plain_segments(2, 40000);
  const std::string e0 = s.up.url("/e0.ts");
  s.vod({"#EXT-X-KEY:METHOD=AES-128,URI=\"" + s.up.url("/k.bin") + "\"", e0, "#EXT-X-KEY:METHOD=NONE",
         plain[0], plain[1]});
  s.err_counts = {{"chunk get from " + e0 + " FAILED", 4}, {"Body larger than 512 bytes", 4}};
  s.release_within_ms = kReleaseMs;
}

// The most a TCP socket's buffer grows to on this machine: the third figure
// of net.ipv4.tcp_rmem or tcp_wmem.
uint64_t tcp_buffer_max(const char* name) {
  std::ifstream f(std::string("/proc/sys/net/ipv4/") + name);
  uint64_t low = 0, initial = 0, max = 0;
  f >> low >> initial >> max;
  return max > 0 ? max : 8u << 20;
}

// A segment that claims 4 GB and sends it as fast as it is read, to a player
// that reads nothing: the server stops reading it once its buffer is full.
void never_ending_segment_slow_player(Scene& s) {
  Reply endless;
  endless.body = hls_bytes(65536, 9);
  endless.repeat = 65536;  // 4 GiB
  s.up.set("/endless.ts", endless);
  s.vod({s.up.url("/endless.ts")});
  s.release_within_ms = kReleaseMs;
  s.play = [](Scene& sc, ServerProcess& server) {
    const size_t base = server.rss_kib();
    ScopedFd fd = open_stream(sc, 16384);
    size_t peak = 0;
    for (int i = 0; i < 40; ++i) {  // 4 s without reading
      std::this_thread::sleep_for(milliseconds(100));
      peak = std::max(peak, server.rss_kib());
    }
    // While the player stalls the figures show what the stream holds: the
    // bound and a block, one read more.
    const std::string streams = http_exchange("GET /streams.json HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string metrics = http_exchange("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    const uint64_t buffered = active_buffered(streams);
    EXPECT_GE(buffered, kMaxBuffer) << streams;
    EXPECT_LE(buffered, kMaxBuffer + 2 * BLOCK_SIZE) << streams;
    EXPECT_GE(buffered_gauge(metrics), kMaxBuffer) << metrics;
    const size_t growth = peak > base ? peak - base : 0;
    // The bound, one block, one read and the allocator's slack, several
    // times over in a sanitizer build; an unpaused download grows by
    // hundreds of MiB in these 4 s.
    const size_t allowed = (((kMaxBuffer + BLOCK_SIZE) >> 10) + 8192) * sanitizers::kMemoryFactor;
    EXPECT_LT(growth, allowed) << "RSS grew from " << base << " KiB to " << peak << " KiB";
    // The same in bytes taken from the origin, whatever the build: what the
    // server holds, and what the sockets between origin, server and player can.
    const uint64_t sent = sc.up.bytes_sent();
    const uint64_t held = kMaxBuffer + BLOCK_SIZE + (1u << 20) + tcp_buffer_max("tcp_rmem") +
                          2 * tcp_buffer_max("tcp_wmem");
    EXPECT_LT(sent, held) << "the origin's bytes were taken beyond the buffer's bound";
    EXPECT_GT(sent, kMaxBuffer) << "the segment never filled the buffer";
    std::printf("[ rss      ] never-ending segment: %zu KiB before, peak %zu KiB (grew %zu of %zu KiB "
                "allowed), %llu bytes sent upstream of %llu allowed, buffered_bytes %llu\n",
                base, peak, growth, allowed, static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(held), static_cast<unsigned long long>(buffered));
    fd.reset();
    sc.left_at = Clock::now();
  };
}

// Bodies that are whole though not cleanly ended play at once, with no retry.
void whole_but_not_cleanly_ended(Scene& s, const std::string& head, const std::string& tail,
                                 bool close_after, bool chunked) {
  std::vector<std::string> urls = s.plain_segments(3, 50000);
  const std::string body = hls_bytes(50007, 101);  // what plain_segments made for s1
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
  Reply odd;
  odd.raw = head + (chunked ? size_line + body + "\r\n" : body) + tail;
  odd.close_after = close_after;
  s.up.set("/s1.ts", odd);
  s.vod(urls);
  s.err_counts = {{"chunk get from " + urls[1] + " FAILED", 0}};
  s.release_within_ms = kReleaseMs;
}

void http10_body_left_open(Scene& s) {
  whole_but_not_cleanly_ended(s, "HTTP/1.0 200 OK\r\nContent-Length: 50007\r\n\r\n", "", false, false);
}

void chunked_closed_before_final_crlf(Scene& s) {
  whole_but_not_cleanly_ended(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\n", true, true);
}

// An encrypted segment whose length lied by 100 bytes: the resume at its true
// end is answered 416, and the segment, last cipher block included, is whole.
void resume_at_full_length_416(Scene& s) {
  s.text("/k.bin", kKey);
  std::vector<std::string> entries = {"#EXT-X-KEY:METHOD=AES-128,URI=\"" + s.up.url("/k.bin") + "\""};
  for (int i = 0; i < 3; ++i) {
    const std::string plain = hls_bytes(100000 + 5 * i, 60u + i);
    const std::string cipher = aes128_cbc_encrypt(plain, kKey);
    Reply r;
    r.body = cipher;
    const std::string target = "/e" + std::to_string(i) + ".ts";
    s.up.set(target, r);
    if (i == 1) {
      Reply liar;
      liar.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(cipher.size() + 100) + "\r\n\r\n" + cipher;
      liar.close_after = true;
      s.up.push(target, liar);
      s.err_lines = {"resume at " + std::to_string(cipher.size()) + " answered 416: the body was whole"};
    }
    s.want += plain;
    entries.push_back(s.up.url(target));
  }
  s.vod(entries);
  s.release_within_ms = kReleaseMs;
}

}  // namespace

const std::vector<Row>& hostile_rows() {
  static const std::vector<Row> rows = {
      {"BlackHoledMaster", black_holed_master},
      {"BlackHoledSegmentHost", black_holed_segment_host},
      {"HeadTrickledForever", head_trickled_forever},
      {"BodyTrickledForever", body_trickled_forever},
      {"HeadsBeyond64KiB", heads_beyond_64_kib},
      {"PlaylistBeyond16MiB", playlist_beyond_16_mib},
      {"KeyBeyond512Bytes", key_beyond_512_bytes},
      {"NeverEndingSegmentSlowPlayer", never_ending_segment_slow_player},
      {"Http10BodyLeftOpen", http10_body_left_open},
      {"ChunkedClosedBeforeFinalCrlf", chunked_closed_before_final_crlf},
      {"ResumeAtFullLength416", resume_at_full_length_416},
  };
  return rows;
}

}  // namespace faults
