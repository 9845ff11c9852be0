#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/realworld_support.h"
#include "e2e/stream_client.h"
#include "support/hls_fixture.h"
#include "support/http_client.h"
#include "support/fake_upstream.h"
#include "support/nginx_server.h"
#include "support/server_process.h"
#include "support/test_pki.h"
#include "support/upstream_front.h"

namespace {

using namespace realworld;

struct Variant {
  const char* name;
  const char* size;
  const char* bitrate;
  uint64_t bandwidth;
  bool encrypted;
};

const std::vector<Variant> kVariants = {
    {"low", "320x180", "300k", 400000, false},
    {"mid", "640x360", "800k", 1000000, false},
    {"high", "960x540", "1500k", 1800000, false},
    {"enc", "1280x720", "3000k", 3500000, true},
};
const std::string kKey = hls_bytes(16, 4242);
const std::string kIv("\x0f\x1e\x2d\x3c\x4b\x5a\x69\x78\x87\x96\xa5\xb4\xc3\xd2\xe1\xf0", 16);

// Encodes every variant with ffmpeg into www/<name>/ and writes the key to
// www/keys/enc.key. The encrypted playlist names the key with `key_uri`;
// with `absolute` the segment lines are complete URLs on `web`, otherwise
// they are as ffmpeg writes them. Returns "" or what went wrong.
std::string encode(const std::string& dir, const NginxServer& web, const std::string& key_uri,
                   bool absolute) {
  const std::string www = web.www();
  fs::create_directories(www + "/keys");
  write_file(www + "/keys/enc.key", kKey);
  write_file(dir + "/keyinfo",
             key_uri + "\n" + www + "/keys/enc.key\n" + hls_iv_hex(kIv).substr(2) + "\n");
  for (const Variant& v : kVariants) {
    const std::string out = www + "/" + v.name;
    fs::create_directories(out);
    std::vector<std::string> args = {
        "-v", "error", "-nostdin", "-f", "lavfi", "-i",
        std::string("testsrc=size=") + v.size + ":rate=25:duration=8", "-f", "lavfi", "-i",
        "sine=frequency=440:sample_rate=48000:duration=8", "-c:v", "libx264", "-preset",
        "ultrafast", "-b:v", v.bitrate, "-g", "50", "-keyint_min", "50", "-sc_threshold", "0",
        "-c:a", "aac", "-b:a", "64k", "-f", "hls", "-hls_time", "2", "-hls_list_size", "0",
        "-hls_playlist_type", "vod", "-hls_segment_filename", out + "/seg%03d.ts"};
    if (absolute) {
      args.push_back("-hls_base_url");
      args.push_back(web.url(std::string("/") + v.name + "/"));
    }
    if (v.encrypted) {
      args.push_back("-hls_key_info_file");
      args.push_back(dir + "/keyinfo");
    }
    args.push_back(out + "/index.m3u8");
    const ProcessResult r = ServerProcess::run(kFfmpeg, args, 120000);
    if (!r.exited || r.status != 0) return std::string(v.name) + ": " + r.err;
  }
  return "";
}

// What the stream delivers: it starts on the lowest variant; its first
// download is fast enough for the highest, which is the encrypted one.
std::string expected_stream(const std::string& www) {
  std::string want = read_file(www + "/low/seg000.ts");
  for (int i = 1; i < 4; ++i) {
    const std::string plain =
        aes128_cbc_decrypt(read_file(www + "/enc/seg00" + std::to_string(i) + ".ts"), kKey, kIv);
    if (plain.empty()) return "";
    want += plain;
  }
  return fs::exists(www + "/low/seg004.ts") ? "" : want;
}

// The same web server, serving the files over HTTPS as well, with a
// certificate of the test CA (which SSL_CERT_FILE makes the server trust).
class RealWorldHttps : public RealWorldHls {
 protected:
  void SetUp() override {
    pki = test_pki();
    if (!pki) GTEST_SKIP() << "no test certificates: " << test_pki_error();
    web.use_tls(pki->good.cert, pki->good.key);
    RealWorldHls::SetUp();
  }

  // Encodes the stream with relative URIs throughout; returns what it plays as.
  std::string encode_relative() {
    const std::string www = web.www();
    if (!encode(dir.path, web, "../keys/enc.key", false).empty()) return "";
    std::vector<std::pair<uint64_t, std::string>> master;
    for (const Variant& v : kVariants)
      master.emplace_back(v.bandwidth, std::string(v.name) + "/index.m3u8");
    write_file(www + "/master.m3u8", master_playlist(master));
    return expected_stream(www);
  }

  const TestPki* pki = nullptr;
};

TEST_F(RealWorldHls, AnEncodedStreamServedByAWebServerArrivesDecryptedAndDecodes) {
  const std::string www = web.www();

  ASSERT_EQ(encode(dir.path, web, web.url("/keys/enc.key"), true), "");
  std::vector<std::pair<uint64_t, std::string>> master;
  for (const Variant& v : kVariants)
    master.emplace_back(v.bandwidth, web.url(std::string("/") + v.name + "/index.m3u8"));
  write_file(www + "/master.m3u8", master_playlist(master));
  const std::string enc_playlist = read_file(www + "/enc/index.m3u8");
  ASSERT_NE(enc_playlist.find("#EXT-X-KEY:METHOD=AES-128,URI=\"" + web.url("/keys/enc.key") +
                              "\",IV=" + hls_iv_hex(kIv)),
            std::string::npos)
      << enc_playlist;
  const std::string want = expected_stream(www);
  ASSERT_FALSE(want.empty());

  ServerProcess server(SP_BINARY, {"100000000"});
  const Timed t = play(server, web.url("/master.m3u8"));
  ASSERT_EQ(server.error(), "");
  const StreamReply r = split_reply(t.reply);
  web.stop();
  EXPECT_EQ(r.head, kStreamHead);
  EXPECT_EQ(r.body.size(), want.size());
  expect_joined(r.body, want);
  for (int i = 0; i < 4; ++i) {
    const std::string seg = "/seg00" + std::to_string(i) + ".ts";
    EXPECT_TRUE(server.has_out_line("getting chunk from " + web.url((i == 0 ? "/low" : "/enc") + seg)))
        << i;
  }
  expect_decodes(dir.path, r.body);

  const double mbit_s = static_cast<double>(r.body.size()) * 8 / 1e6 / (t.total_ms / 1000);
  RecordProperty("first_byte_ms", std::to_string(t.first_body_ms));
  RecordProperty("total_ms", std::to_string(t.total_ms));
  RecordProperty("bytes", std::to_string(r.body.size()));
  std::cout << "real-world stream: " << r.body.size() << " bytes, first byte after "
            << t.first_body_ms << " ms, whole stream in " << t.total_ms << " ms (" << mbit_s
            << " Mbit/s)\n";
}

// The playlists as ffmpeg writes them name segments and key relative to
// themselves, and so does the master playlist; the stream is played from the
// web server, then once more from a URL that redirects twice to it.
TEST_F(RealWorldHls, RelativePlaylistsPlayDirectlyAndBehindRedirects) {
  const std::string www = web.www();

  ASSERT_EQ(encode(dir.path, web, "../keys/enc.key", false), "");
  std::vector<std::pair<uint64_t, std::string>> master;
  for (const Variant& v : kVariants)
    master.emplace_back(v.bandwidth, std::string(v.name) + "/index.m3u8");
  write_file(www + "/master.m3u8", master_playlist(master));
  const std::string enc_playlist = read_file(www + "/enc/index.m3u8");
  ASSERT_NE(enc_playlist.find("#EXT-X-KEY:METHOD=AES-128,URI=\"../keys/enc.key\",IV=" +
                              hls_iv_hex(kIv) + "\n#EXTINF:"),
            std::string::npos)
      << enc_playlist;
  ASSERT_NE(enc_playlist.find("\nseg001.ts\n"), std::string::npos) << enc_playlist;
  ASSERT_EQ(enc_playlist.find("http"), std::string::npos) << enc_playlist;
  const std::string want = expected_stream(www);
  ASSERT_FALSE(want.empty());

  FakeUpstream origin;
  origin.set("/live/master.m3u8", FakeUpstream::redirect(302, "/moved/master.m3u8"));
  origin.set("/moved/master.m3u8", FakeUpstream::redirect(301, web.url("/master.m3u8")));

  for (const std::string& start : {web.url("/master.m3u8"), origin.url("/live/master.m3u8")}) {
    SCOPED_TRACE(start);
    ServerProcess server(SP_BINARY, {"100000000"});
    const Timed t = play(server, start);
    ASSERT_EQ(server.error(), "");
    const StreamReply r = split_reply(t.reply);
    EXPECT_EQ(r.head, kStreamHead);
    EXPECT_EQ(r.body.size(), want.size());
    expect_joined(r.body, want);
    for (int i = 0; i < 4; ++i) {
      const std::string seg = "/seg00" + std::to_string(i) + ".ts";
      EXPECT_TRUE(
          server.has_out_line("getting chunk from " + web.url((i == 0 ? "/low" : "/enc") + seg)))
          << i;
    }
    EXPECT_TRUE(server.has_out_line("getting new decryption key from: " + web.url("/keys/enc.key")));
    const bool redirected = start != web.url("/master.m3u8");
    EXPECT_EQ(server.has_out_line("redirect to: " + web.url("/master.m3u8")), redirected);
    if (redirected) expect_decodes(dir.path, r.body);
  }
  EXPECT_EQ(origin.requests().size(), 2u);
}

// Whatever the scheme, the stream arrives byte-exact; the web server's log
// shows the heads: our User-Agent over HTTPS only, the operator's and the
// player's headers on both, the player's winning; over HTTPS the segments
// share a kept connection and new connections resume the TLS session.
TEST_F(RealWorldHttps, StreamsOverBothSchemesWithTheHeadersAsked) {
  const std::string want = encode_relative();
  ASSERT_FALSE(want.empty());
  const std::string ours = "ua=\"streamproxy/" SP_TEST_VERSION "\"";
  struct Case {
    const char* name;
    bool https;
    std::vector<std::string> options;
    std::string query;
    std::string heads;  // the end of every logged line
  };
  const std::vector<Case> cases = {
      {"https, nothing added", true, {}, "", ours + " ref=\"-\" tok=\"-\""},
      {"https, operator and player", true, {"--header", "Referer: http://portal/", "-H", "X-Token: op"},
       "&header=X-Token:%20player", ours + " ref=\"http://portal/\" tok=\"player\""},
      {"http, nothing added", false, {}, "", "ua=\"-\" ref=\"-\" tok=\"-\""},
      {"http, operator's User-Agent", false, {"--header", "User-Agent: box/2"}, "&header=Referer:%20r",
       "ua=\"box/2\" ref=\"r\" tok=\"-\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logged = web.request_log().size();
    std::vector<std::string> args = c.options;
    args.push_back("100000000");
    ServerProcess server(SP_BINARY, args);
    const std::string master = c.https ? web.https_url("/master.m3u8") : web.url("/master.m3u8");
    const Timed t = play(server, master, c.query);
    ASSERT_EQ(server.error(), "");
    const StreamReply r = split_reply(t.reply);
    EXPECT_EQ(r.head, kStreamHead);
    expect_joined(r.body, want);

    const std::vector<std::string> all = web.request_log();
    const std::vector<std::string> lines(all.begin() + static_cast<long>(logged), all.end());
    ASSERT_GE(lines.size(), 8u);  // master, two variants, key, four segments
    std::set<std::string> segment_connections;
    std::set<std::string> connections;
    size_t reused = 0;
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      EXPECT_EQ(line.substr(line.size() - c.heads.size()), c.heads);
      EXPECT_NE(line.find(c.https ? " https r=" : " http r="), std::string::npos);
      std::istringstream fields(line);
      std::string serial, nth;
      fields >> serial >> nth;
      if (line.find("/enc/seg00") != std::string::npos) segment_connections.insert(serial);
      reused += nth != "1";
      // Every new connection after the first resumes the first one's session.
      if (c.https && nth == "1" && !connections.empty()) {
        EXPECT_NE(line.find(" r=r "), std::string::npos);
      }
      connections.insert(serial);
    }
    if (c.https) {
      EXPECT_EQ(segment_connections.size(), 1u) << "the encrypted segments share one connection";
      EXPECT_GE(reused, 4u) << "requests on kept connections";
      EXPECT_LE(connections.size(), 4u);
    } else {
      EXPECT_EQ(reused, 3u) << "the segments after the first share its connection";
    }
  }
}

// http -> https and https -> http: the stream plays either way round, and
// the relative playlists are fetched with the scheme the redirect chose.
TEST_F(RealWorldHttps, RedirectsBetweenSchemesPlay) {
  const std::string want = encode_relative();
  ASSERT_FALSE(want.empty());
  FakeUpstream origin;
  origin.set("/to-https/master.m3u8", FakeUpstream::redirect(302, web.https_url("/master.m3u8")));
  origin.set("/to-http/master.m3u8", FakeUpstream::redirect(301, web.url("/master.m3u8")));
  UpstreamFront tls_origin(origin.port(), {"127.0.0.1", pki->good.cert, pki->good.key});
  ASSERT_TRUE(tls_origin.ok()) << tls_origin.error();
  struct Case {
    std::string start;
    std::string lands;
  } cases[] = {{origin.url("/to-https/master.m3u8"), web.https_url("/master.m3u8")},
               {tls_origin.url("/to-http/master.m3u8"), web.url("/master.m3u8")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    ServerProcess server(SP_BINARY, {"100000000"});
    const Timed t = play(server, c.start);
    ASSERT_EQ(server.error(), "");
    expect_joined(split_reply(t.reply).body, want);
    EXPECT_TRUE(server.has_out_line("redirect to: " + c.lands));
    const std::string base = c.lands.substr(0, c.lands.rfind('/'));
    EXPECT_TRUE(server.has_out_line("getting chunk from " + base + "/enc/seg003.ts"));
  }
}

}  // namespace
