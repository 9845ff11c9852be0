#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/stream_client.h"
#include "support/hls_fixture.h"
#include "support/http_client.h"
#include "support/nginx_server.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char kFfmpeg[] = "/usr/bin/ffmpeg";

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/sp-realworld-XXXXXX";
    path = mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  std::string path;
};

struct Variant {
  const char* name;
  const char* size;
  const char* bitrate;
  uint64_t bandwidth;
  bool encrypted;
};

// The reply of one request, with the time to the first body byte and to the end.
struct Timed {
  std::string reply;
  double first_body_ms = -1;
  double total_ms = 0;
};

Timed timed_exchange(const std::string& request, int timeout_ms) {
  Timed t;
  ScopedFd s = http_connect();
  if (!s.valid()) return t;
  const auto t0 = Clock::now();
  if (!send_all(s.get(), request)) return t;
  const auto until = t0 + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  while (Clock::now() < until) {
    pollfd p{s.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(s.get(), buf, sizeof buf);
    if (n <= 0) break;
    t.reply.append(buf, static_cast<size_t>(n));
    if (t.first_body_ms < 0 && t.reply.size() > kStreamHead.size())
      t.first_body_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  t.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return t;
}

TEST(RealWorldHls, AnEncodedStreamServedByAWebServerArrivesDecryptedAndDecodes) {
  if (access(kFfmpeg, X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed (" << kFfmpeg << ")";
  if (!NginxServer::available())
    GTEST_SKIP() << "nginx is not installed (" << NginxServer::kBinary << ")";

  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  NginxServer web(dir.path);
  ASSERT_TRUE(web.start()) << web.error();
  const std::string www = web.www();

  const std::string key = hls_bytes(16, 4242);
  const std::string iv("\x0f\x1e\x2d\x3c\x4b\x5a\x69\x78\x87\x96\xa5\xb4\xc3\xd2\xe1\xf0", 16);
  fs::create_directories(www + "/keys");
  write_file(www + "/keys/enc.key", key);
  write_file(dir.path + "/keyinfo",
             web.url("/keys/enc.key") + "\n" + www + "/keys/enc.key\n" + hls_iv_hex(iv).substr(2) +
                 "\n");

  const std::vector<Variant> variants = {
      {"low", "320x180", "300k", 400000, false},
      {"mid", "640x360", "800k", 1000000, false},
      {"high", "960x540", "1500k", 1800000, false},
      {"enc", "1280x720", "3000k", 3500000, true},
  };
  std::vector<std::pair<uint64_t, std::string>> master;
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const std::string out = www + "/" + v.name;
    fs::create_directories(out);
    std::vector<std::string> args = {
        "-v", "error", "-nostdin", "-f", "lavfi", "-i",
        std::string("testsrc=size=") + v.size + ":rate=25:duration=8", "-f", "lavfi", "-i",
        "sine=frequency=440:sample_rate=48000:duration=8", "-c:v", "libx264", "-preset",
        "ultrafast", "-b:v", v.bitrate, "-g", "50", "-keyint_min", "50", "-sc_threshold", "0",
        "-c:a", "aac", "-b:a", "64k", "-f", "hls", "-hls_time", "2", "-hls_list_size", "0",
        "-hls_playlist_type", "vod", "-hls_segment_filename", out + "/seg%03d.ts",
        "-hls_base_url", web.url(std::string("/") + v.name + "/")};
    if (v.encrypted) {
      args.push_back("-hls_key_info_file");
      args.push_back(dir.path + "/keyinfo");
    }
    args.push_back(out + "/index.m3u8");
    const ProcessResult r = ServerProcess::run(kFfmpeg, args, 120000);
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    master.emplace_back(v.bandwidth, web.url(std::string("/") + v.name + "/index.m3u8"));
  }
  write_file(www + "/master.m3u8", master_playlist(master));
  const std::string enc_playlist = read_file(www + "/enc/index.m3u8");
  ASSERT_NE(enc_playlist.find("#EXT-X-KEY:METHOD=AES-128,URI=\"" + web.url("/keys/enc.key") +
                              "\",IV=" + hls_iv_hex(iv)),
            std::string::npos)
      << enc_playlist;

  // The stream starts on the lowest variant; its first download is fast
  // enough for the highest, which is the encrypted one.
  std::string want = read_file(www + "/low/seg000.ts");
  for (int i = 1; i < 4; ++i) {
    const std::string plain =
        aes128_cbc_decrypt(read_file(www + "/enc/seg00" + std::to_string(i) + ".ts"), key, iv);
    ASSERT_FALSE(plain.empty()) << i;
    want += plain;
  }
  ASSERT_FALSE(fs::exists(www + "/low/seg004.ts"));

  ServerProcess server(SP_BINARY, {"100000000"});
  ASSERT_TRUE(server.start()) << server.error();
  const Timed t = timed_exchange(stream_request(web.url("/master.m3u8")), 60000);
  const StreamReply r = split_reply(t.reply);
  server.stop();
  web.stop();
  EXPECT_EQ(r.head, kStreamHead);
  EXPECT_EQ(r.body.size(), want.size());
  EXPECT_TRUE(r.body == want);
  for (int i = 0; i < 4; ++i) {
    const std::string seg = "/seg00" + std::to_string(i) + ".ts";
    EXPECT_TRUE(server.has_out_line("getting chunk from " + web.url((i == 0 ? "/low" : "/enc") + seg)))
        << i;
  }

  const std::string out_file = dir.path + "/stream.ts";
  write_file(out_file, r.body);
  const ProcessResult decode =
      ServerProcess::run(kFfmpeg, {"-v", "error", "-nostdin", "-i", out_file, "-f", "null", "-"}, 60000);
  EXPECT_TRUE(decode.exited);
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.err, "");

  const double mbit_s = static_cast<double>(r.body.size()) * 8 / 1e6 / (t.total_ms / 1000);
  RecordProperty("first_byte_ms", std::to_string(t.first_body_ms));
  RecordProperty("total_ms", std::to_string(t.total_ms));
  RecordProperty("bytes", std::to_string(r.body.size()));
  std::cout << "real-world stream: " << r.body.size() << " bytes, first byte after "
            << t.first_body_ms << " ms, whole stream in " << t.total_ms << " ms (" << mbit_s
            << " Mbit/s)\n";
}

}  // namespace
