// Streams as ffmpeg's HLS muxer writes them today: fragmented MP4 with an
// init section, one file cut into byte ranges, encryption without an IV
// attribute, key rotation, a media playlist given as the URL, a live source
// restarted. Each is served by nginx, played through the binary, compared
// byte for byte with the expected plaintext and decoded by ffmpeg.
#include <iostream>
#include <thread>

#include "e2e/realworld_support.h"
#include "hls/iv_rule.h"
#include "support/hls_fixture.h"
#include "support/ts_check.h"

namespace {

using namespace realworld;

std::vector<std::string> source_args(int seconds, bool realtime) {
  std::vector<std::string> a = {"-v", "error", "-nostdin"};
  const std::string d = std::to_string(seconds);
  for (const std::string& in : {"testsrc=size=320x180:rate=25:duration=" + d,
                                "sine=frequency=440:sample_rate=48000:duration=" + d}) {
    if (realtime) a.push_back("-re");
    for (const char* s : {"-f", "lavfi", "-i"}) a.push_back(s);
    a.push_back(in);
  }
  for (const char* s : {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-keyint_min", "25",
                        "-sc_threshold", "0", "-c:a", "aac", "-b:a", "64k", "-f", "hls",
                        "-hls_time", "1", "-hls_list_size", "0"})
    a.push_back(s);
  return a;
}

std::string encode(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  const ProcessResult r = ServerProcess::run(kFfmpeg, args, 120000);
  return r.exited && r.status == 0 ? "" : "ffmpeg: " + r.err;
}

std::string attribute(const std::string& line, const std::string& name) {
  const size_t at = line.find(name + "=");
  if (at == std::string::npos) return "";
  size_t from = at + name.size() + 1;
  if (line[from] == '"') return line.substr(from + 1, line.find('"', from + 1) - from - 1);
  return line.substr(from, line.find(',', from) - from);
}

std::string hex_bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 2; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string cut(const std::string& bytes, const std::string& range) {
  if (range.empty()) return bytes;
  const size_t at = range.find('@');
  return bytes.substr(std::stoul(range.substr(at + 1)), std::stoul(range.substr(0, at)));
}

// The plaintext a player should get from the media playlist `dir`/`name`:
// every init section once where it changes, then each segment, decrypted.
// Written from ffmpeg's output, independently of the program's parser.
std::string expected(const std::string& dir, const std::string& name) {
  std::istringstream in(read_file(dir + "/" + name));
  std::string line, out, map, key, iv, range;
  uint64_t seq = 0;
  while (std::getline(in, line)) {
    if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) {
      seq = std::stoull(line.substr(22));
    } else if (line.rfind("#EXT-X-KEY:", 0) == 0) {
      key = read_file(dir + "/" + attribute(line, "URI"));
      iv = attribute(line, "IV").empty() ? "" : hex_bytes(attribute(line, "IV"));
    } else if (line.rfind("#EXT-X-MAP:", 0) == 0) {
      const std::string m = cut(read_file(dir + "/" + attribute(line, "URI")),
                                attribute(line, "BYTERANGE"));
      if (m != map) out += m;
      map = m;
    } else if (line.rfind("#EXT-X-BYTERANGE:", 0) == 0) {
      range = line.substr(17);
    } else if (!line.empty() && line[0] != '#') {
      std::string seg = cut(read_file(dir + "/" + line), range);
      if (!key.empty()) seg = aes128_cbc_decrypt(seg, key, iv.empty() ? sequence_iv(seq) : iv);
      if (seg.empty()) return "";
      out += seg;
      range.clear();
      ++seq;
    }
  }
  return out;
}

class ModernHls : public RealWorldHls {
 protected:
  // Plays `url` through a fresh server; the body, with the server's log kept in `server`.
  std::string stream(const std::string& url) {
    const Timed t = play(server, url);
    EXPECT_EQ(server.error(), "");
    const StreamReply r = split_reply(t.reply);
    EXPECT_EQ(r.head, kStreamHead);
    return r.body;
  }
  // Byte-exact against `want`, and decodable; the figures go to the test log.
  void check(const std::string& what, const std::string& body, const std::string& want) {
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(body.size(), want.size());
    EXPECT_TRUE(body == want);
    expect_decodes(dir.path, body);
    std::cout << what << ": " << body.size() << " bytes, " << (body == want ? "exact" : "DIFFERENT")
              << "\n";
    RecordProperty(what + "_bytes", std::to_string(body.size()));
    if (body != want)
      for (const auto& l : server.err_lines()) std::cout << "server: " << l << "\n";
  }

  ServerProcess server{SP_BINARY, {"100000000"}};
};

TEST_F(ModernHls, FragmentedMp4MediaPlaylistGivenDirectly) {
  const std::string out = web.www() + "/f";
  fs::create_directories(out);
  ASSERT_EQ(encode(source_args(5, false),
                   {"-hls_playlist_type", "vod", "-hls_segment_type", "fmp4",
                    "-hls_segment_filename", out + "/seg%d.m4s", out + "/index.m3u8"}),
            "");
  ASSERT_NE(read_file(out + "/index.m3u8").find("#EXT-X-MAP:URI=\"init.mp4\""), std::string::npos);
  const std::string body = stream(web.url("/f/index.m3u8"));
  check("fmp4", body, expected(out, "index.m3u8"));
  EXPECT_TRUE(server.has_out_line("media playlist given - one variant of unknown bandwidth"));
  EXPECT_EQ(body.compare(0, 8, read_file(out + "/init.mp4").substr(0, 8)), 0);

  // The same segments encrypted each under its sequence number, no IV
  // attribute, the init section left plain (the key line follows the map):
  // the styp box that starts each segment tells the rule.
  const std::string key = hls_bytes(16, 55);
  write_file(out + "/k.key", key);
  std::string text = read_file(out + "/index.m3u8");
  const std::string map = "#EXT-X-MAP:URI=\"init.mp4\"\n";
  text.replace(text.find(map), map.size(), map + "#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\"\n");
  for (int seq = 0; fs::exists(out + "/seg" + std::to_string(seq) + ".m4s"); ++seq) {
    const std::string name = "seg" + std::to_string(seq) + ".m4s";
    write_file(out + "/enc" + name,
               aes128_cbc_encrypt(read_file(out + "/" + name), key, sequence_iv(seq)));
    text.replace(text.find("\n" + name + "\n"), name.size() + 2, "\nenc" + name + "\n");
  }
  write_file(out + "/enc.m3u8", text);
  const std::string want = expected(out, "enc.m3u8");
  EXPECT_TRUE(want == expected(out, "index.m3u8"));
  check("fmp4_encrypted_no_iv", stream(web.url("/f/enc.m3u8")), want);
  EXPECT_TRUE(server.has_out_line(
      "segments without IV are decrypted with their media sequence number as IV"));
}

TEST_F(ModernHls, SingleFileIsPlayedAsItsByteRanges) {
  const std::string out = web.www() + "/s";
  fs::create_directories(out);
  ASSERT_EQ(encode(source_args(5, false), {"-hls_playlist_type", "vod", "-hls_flags", "single_file",
                                           out + "/index.m3u8"}),
            "");
  ASSERT_NE(read_file(out + "/index.m3u8").find("#EXT-X-BYTERANGE:"), std::string::npos);
  write_file(web.www() + "/master.m3u8", master_playlist({{500000, "s/index.m3u8"}}));
  const std::string body = stream(web.url("/master.m3u8"));
  check("single_file", body, expected(out, "index.m3u8"));
  // Each segment was asked for as its range, and never the whole file.
  EXPECT_LT(body.size(), 2 * read_file(out + "/index.ts").size());
}

// ffmpeg names the IV when the key info file has none (the first sequence
// number, for every segment). Another packager leaves the attribute out and
// encrypts each segment under its own sequence number; the same segments so
// encrypted play too, the start of the first one telling which IV is meant.
TEST_F(ModernHls, KeyWithoutIvAndStartNumberSeven) {
  const std::string out = web.www() + "/k";
  fs::create_directories(out);
  const std::string key = hls_bytes(16, 77);
  write_file(out + "/k.key", key);
  write_file(dir.path + "/keyinfo", "k.key\n" + out + "/k.key\n");
  ASSERT_EQ(encode(source_args(5, false),
                   {"-hls_playlist_type", "vod", "-start_number", "7", "-hls_key_info_file",
                    dir.path + "/keyinfo", "-hls_segment_filename", out + "/seg%d.ts",
                    out + "/index.m3u8"}),
            "");
  const std::string text = read_file(out + "/index.m3u8");
  const std::string named = "#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\",IV=0x" + std::string(31, '0') + "7";
  ASSERT_NE(text.find("#EXT-X-MEDIA-SEQUENCE:7\n"), std::string::npos) << text;
  ASSERT_NE(text.find(named + "\n"), std::string::npos) << text;
  const std::string want = expected(out, "index.m3u8");
  check("key_no_iv_start7_as_written", stream(web.url("/k/index.m3u8")), want);

  std::string bare = text;
  bare.replace(bare.find(named), named.size(), "#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\"");
  for (int seq = 7; fs::exists(out + "/seg" + std::to_string(seq) + ".ts"); ++seq) {
    const std::string name = "seg" + std::to_string(seq) + ".ts";
    const std::string plain =
        aes128_cbc_decrypt(read_file(out + "/" + name), key, sequence_iv(7));
    write_file(out + "/rfc" + name, aes128_cbc_encrypt(plain, key, sequence_iv(seq)));
    bare.replace(bare.find("\n" + name + "\n"), name.size() + 2, "\nrfc" + name + "\n");
  }
  write_file(out + "/bare.m3u8", bare);
  EXPECT_TRUE(expected(out, "bare.m3u8") == want);
  check("key_no_iv_start7_rfc_bare", stream(web.url("/k/bare.m3u8")), want);
  EXPECT_TRUE(server.has_out_line(
      "segments without IV are decrypted with their media sequence number as IV"));
}

// periodic_rekey reads the key info file again for every segment; it is
// rewritten while ffmpeg runs in real time.
TEST_F(ModernHls, KeyRotation) {
  const std::string out = web.www() + "/r";
  fs::create_directories(out);
  write_file(out + "/k1.key", hls_bytes(16, 81));
  write_file(out + "/k2.key", hls_bytes(16, 82));
  write_file(dir.path + "/keyinfo", "k1.key\n" + out + "/k1.key\n");
  std::vector<std::string> args = source_args(5, true);
  for (const std::string& a :
       {std::string("-hls_playlist_type"), std::string("vod"), std::string("-hls_flags"),
        std::string("periodic_rekey"), std::string("-hls_key_info_file"), dir.path + "/keyinfo",
        std::string("-hls_segment_filename"), out + "/seg%d.ts", out + "/index.m3u8"})
    args.push_back(a);
  Background ffmpeg(args);
  ASSERT_GT(ffmpeg.pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  write_file(dir.path + "/keyinfo.new", "k2.key\n" + out + "/k2.key\n");
  fs::rename(dir.path + "/keyinfo.new", dir.path + "/keyinfo");
  ASSERT_TRUE(ffmpeg.wait(30000));
  const std::string text = read_file(out + "/index.m3u8");
  ASSERT_NE(text.find("URI=\"k1.key\""), std::string::npos) << text;
  ASSERT_NE(text.find("URI=\"k2.key\""), std::string::npos) << text;
  check("periodic_rekey", stream(web.url("/r/index.m3u8")), expected(out, "index.m3u8"));
  EXPECT_TRUE(server.has_out_line("getting new decryption key from: " + web.url("/r/k2.key")));
}

// A live packager that dies and starts again numbers from 0; the stream goes
// on with the new run's segments.
TEST_F(ModernHls, LiveSourceRestartedNumbersAfreshAndTheStreamGoesOn) {
  const std::string out = web.www() + "/live";
  fs::create_directories(out + "/a");
  fs::create_directories(out + "/b");
  auto run_args = [&](const std::string& run, int seconds) {
    std::vector<std::string> a = source_args(seconds, true);
    for (const std::string& s : {std::string("-hls_list_size"), std::string("4"),
                                 std::string("-hls_base_url"), run + "/",
                                 std::string("-hls_segment_filename"), out + "/" + run + "/seg%d.ts",
                                 out + "/index.m3u8"})
      a.push_back(s);
    return a;
  };
  ASSERT_TRUE(server.start()) << server.error();
  Background first(run_args("a", 60));
  ASSERT_GT(first.pid, 0);
  for (int i = 0; i < 200 && !fs::exists(out + "/index.m3u8"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ScopedFd s = http_connect();
  ASSERT_TRUE(s.valid());
  ASSERT_TRUE(send_all(s.get(), stream_request(web.url("/live/index.m3u8"))));
  std::string reply;
  std::thread reader([&] {
    char buf[65536];
    for (int i = 0; i < 600; ++i) {  // at most 60 s
      pollfd p{s.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(s.get(), buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  });
  // Six segments of the first run have been delivered when the seventh is asked for.
  const bool six = server.wait_out_line("getting chunk from " + web.url("/live/a/seg6.ts"), 30000);
  first.kill_now();
  bool second_ended = false;
  if (six) {
    Background second(run_args("b", 4));
    second_ended = second.wait(30000);
  }
  reader.join();
  server.stop();
  ASSERT_TRUE(six);
  ASSERT_TRUE(second_ended);

  const std::string body = split_reply(reply).body;
  const std::string tail = expected(out, "index.m3u8");
  ASSERT_FALSE(tail.empty());
  ASSERT_GE(body.size(), tail.size());
  // The second run's counters go on from the first's, its first PCR announces the new clock.
  EXPECT_TRUE(equal_but_counters_and_flags(body.substr(body.size() - tail.size()), tail));
  const TsReport joined = check_ts(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  EXPECT_EQ(joined.cc_errors, 0u) << joined.summary();
  EXPECT_EQ(joined.pcr_jumps_unflagged, 0u) << joined.summary();
  // Before it, the first run's segments in order from its first one.
  std::string head;
  for (int i = 0; fs::exists(out + "/a/seg" + std::to_string(i) + ".ts"); ++i)
    head += read_file(out + "/a/seg" + std::to_string(i) + ".ts");
  const std::string got_head = body.substr(0, body.size() - tail.size());
  EXPECT_GE(got_head.size(), 6 * 1000u);
  EXPECT_TRUE(got_head == head.substr(0, got_head.size()));
  EXPECT_TRUE(server.has_out_line("media sequence went back to 0 - taking it as a new numbering"));
  EXPECT_TRUE(server.has_out_line("chunk (seq 0) starts a new run: packager restart"));
  // The restart starts the timestamps again: each run decodes on its own.
  expect_decodes(dir.path, got_head);
  expect_decodes(dir.path, tail);
  std::cout << "live restart: " << body.size() << " bytes (" << got_head.size()
            << " from the first run, " << tail.size() << " from the second)\n";
}

}  // namespace
