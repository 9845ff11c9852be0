// Live sources as they behave for a while, through nginx and the real
// binary: signed URLs that expire, a variant's copy whose host breaks.
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <ctime>
#include <iostream>
#include <thread>

#include "e2e/realworld_support.h"
#include "support/hls_fixture.h"

extern char** environ;

namespace {

using namespace realworld;

const char kSecret[] = "s3cret";

// An ffmpeg of our own running beside the test; killed by its PID.
struct LiveSource {
  LiveSource(const std::string& dir, int seconds) {
    const std::string d = std::to_string(seconds);
    std::vector<std::string> a = {kFfmpeg, "-v", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                                  "testsrc=size=320x180:rate=25:duration=" + d,
                                  "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                                  "-keyint_min", "25", "-sc_threshold", "0", "-f", "hls",
                                  "-hls_time", "1", "-hls_list_size", "6",
                                  "-hls_segment_filename", dir + "/seg%d.ts", dir + "/index.m3u8"};
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid, kFfmpeg, nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ~LiveSource() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
};

// What nginx's secure_link_md5 "$secure_link_expires <secret>" computes, base64url without padding.
std::string link_md5(long expires) {
  const std::string text = std::to_string(expires) + " " + kSecret;
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  unsigned char b64[64];
  const int len = EVP_EncodeBlock(b64, d, static_cast<int>(n));
  std::string s(reinterpret_cast<char*>(b64), static_cast<size_t>(len));
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// The stream a player read for `ms`, through a server already started.
std::string read_stream(const std::string& master, const std::string& query, int ms) {
  return split_reply(timed_exchange("GET /stream?url=" + query_escape(master) + query +
                                        " HTTP/1.1\r\nHost: x\r\n\r\n",
                                    ms)
                         .reply)
      .body;
}

// How `body` is made of the source's segments: every one whole, once, in
// order, from its first; the last may be cut where reading stopped.
struct Coverage {
  int first = -1;
  int whole = 0;      // segments found whole, one after the other
  size_t rest = 0;    // bytes after them that are no start of the next segment
};

Coverage coverage(const std::string& dir, const std::string& body) {
  Coverage c;
  for (int i = 0; i < 1000 && c.first < 0; ++i) {
    if (!fs::exists(dir + "/seg" + std::to_string(i) + ".ts")) break;
    const std::string seg = read_file(dir + "/seg" + std::to_string(i) + ".ts");
    if (!seg.empty() && body.compare(0, seg.size(), seg) == 0) c.first = i;
  }
  if (c.first < 0) {
    c.rest = body.size();
    return c;
  }
  size_t at = 0;
  for (int i = c.first;; ++i) {
    const std::string seg = read_file(dir + "/seg" + std::to_string(i) + ".ts");
    if (seg.empty()) break;
    if (body.compare(at, seg.size(), seg) == 0) {
      at += seg.size();
      ++c.whole;
      continue;
    }
    // The cut one: a start of it, and nothing else.
    const size_t left = body.size() - at;
    if (left < seg.size() && body.compare(at, left, seg, 0, left) == 0) at = body.size();
    break;
  }
  c.rest = body.size() - at;
  return c;
}

size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : lines) n += l.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
  return n;
}

class LiveRecovery : public RealWorldHls {
 protected:
  LiveRecovery() { start_web = false; }
  ServerProcess server{SP_BINARY, {"100000000"}};
};

// Segment and media playlist URLs carry a token that expires 20 s after the
// master handed it out (nginx secure_link: 410 once expired, 403 when
// forged); the master, rewritten every half second, hands out fresh ones.
// A minute of play delivers every segment once, in order.
TEST_F(LiveRecovery, ExpiringTokensAreRenewedFromTheMasterAndNoSegmentIsLostOrRepeated) {
  web.add_server_config(
      "    location /live/ {\n"
      "      secure_link $arg_md5,$arg_expires;\n"
      "      secure_link_md5 \"$secure_link_expires " + std::string(kSecret) + "\";\n"
      "      if ($secure_link = \"\") { return 403; }\n"
      "      if ($secure_link = \"0\") { return 410; }\n"
      "      sub_filter_types application/vnd.apple.mpegurl;\n"
      "      sub_filter '.ts' '.ts?md5=$arg_md5&expires=$arg_expires';\n"
      "      sub_filter_once off;\n"
      "    }\n");
  ASSERT_TRUE(web.start()) << web.error();
  const std::string live = web.www() + "/live";
  fs::create_directories(live);
  std::atomic<bool> stop{false};
  auto write_master = [&] {
    const long expires = static_cast<long>(time(nullptr)) + 20;
    const std::string text =
        "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=320x180\n"
        "live/index.m3u8?md5=" + link_md5(expires) + "&expires=" + std::to_string(expires) + "\n";
    write_file(web.www() + "/master.tmp", text);
    fs::rename(web.www() + "/master.tmp", web.www() + "/master.m3u8");
  };
  write_master();
  std::thread portal([&] {
    for (int i = 0; i < 400 && !stop.load(); ++i) {
      write_master();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  // The server first: it may wait for the port while other tests hold it.
  ASSERT_TRUE(server.start()) << server.error();
  LiveSource source(live, 150);
  ASSERT_GT(source.pid, 0);
  for (int i = 0; i < 200 && !fs::exists(live + "/seg3.ts"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string body = read_stream(web.url("/master.m3u8"), "&startFrom=0", 60000);
  server.stop();
  stop = true;
  portal.join();

  const Coverage c = coverage(live, body);
  const size_t reloads = count_prefix(server.err_lines(), "master reloaded after ");
  std::cout << "expiring tokens: " << body.size() << " bytes in 60 s, segments " << c.first
            << " to " << c.first + c.whole - 1 << " whole and in order, " << c.rest
            << " bytes besides, " << reloads << " master reloads\n";
  for (const auto& l : server.err_lines())
    if (l.rfind("master reload", 0) == 0) std::cout << "  " << l << "\n";
  EXPECT_GE(c.first, 0);
  EXPECT_EQ(c.rest, 0u);
  EXPECT_GE(c.whole, 40);
  // A token lives 20 s: two renewals at least in a minute, never the same segment twice.
  EXPECT_GE(reloads, 2u);
  // An expired URL is never asked again.
  EXPECT_EQ(count_prefix(server.err_lines(), "retry chunk get from "), 0u);
  EXPECT_EQ(count_prefix(server.err_lines(), "too many failed"), 0u);
}

// The master names the variant twice, on two hosts (two nginx serving the
// same files). After 10 s the first host's segments answer 503 while its
// playlist still answers: the copy on the second host takes over.
TEST_F(LiveRecovery, ARedundantCopyTakesOverWhenTheFirstHostBreaks) {
  TempDir other_dir;
  NginxServer other{other_dir.path};
  const std::string broken_flag = web.www() + "/broken";
  web.add_server_config(
      "    location ~ \\.ts$ {\n"
      "      if (-f $document_root/broken) { return 503; }\n"
      "    }\n");
  ASSERT_TRUE(web.start()) << web.error();
  ASSERT_TRUE(other.start()) << other.error();
  const std::string live = web.www() + "/live";
  fs::create_directories(live);
  fs::create_directory_symlink(live, other.www() + "/live");
  const char inf[] = "#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=320x180,CODECS=\"avc1.42c00d\"\n";
  write_file(web.www() + "/master.m3u8", std::string("#EXTM3U\n") + inf + web.url("/live/index.m3u8") +
                                             "\n" + inf + other.url("/live/index.m3u8") + "\n");
  ASSERT_TRUE(server.start()) << server.error();
  LiveSource source(live, 100);
  ASSERT_GT(source.pid, 0);
  for (int i = 0; i < 200 && !fs::exists(live + "/seg3.ts"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread breaker([&] {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    write_file(broken_flag, "1");
  });
  const std::string body = read_stream(web.url("/master.m3u8"), "&startFrom=0", 30000);
  breaker.join();
  server.stop();

  const Coverage c = coverage(live, body);
  const size_t failovers =
      count_prefix(server.err_lines(), "switching to redundant copy 2 of 2 of variant 400000: ");
  std::cout << "redundant copy: " << body.size() << " bytes in 30 s, segments " << c.first << " to "
            << c.first + c.whole - 1 << " whole and in order, " << c.rest << " bytes besides, "
            << failovers << " failovers\n";
  EXPECT_EQ(failovers, 1u);
  EXPECT_GE(c.first, 0);
  EXPECT_EQ(c.rest, 0u);
  EXPECT_GE(c.whole, 20);
  EXPECT_EQ(count_prefix(server.err_lines(), "too many failed"), 0u);
  bool from_second = false;
  for (const auto& l : server.out_lines())
    from_second = from_second || (l.rfind("got chunk (seq ", 0) == 0 &&
                                  l.find(other.url("/live/")) != std::string::npos);
  EXPECT_TRUE(from_second);
}

}  // namespace
