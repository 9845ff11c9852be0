// Real players on an ad-break source made by ffmpeg (content 640x360 from
// 10 s, two ad segments 320x180 from zero with another tone and other PIDs,
// content again): their warning lines reading the HLS themselves, reading the
// segments back to back (what the server sent before it mended joins),
// through the server, and through it with the continuous timeline. VLC and
// mpv play in real time: this test is labelled slow.
#include <unistd.h>

#include <iostream>
#include <regex>

#include "e2e/boundary_sources.h"

namespace {

using namespace realworld;
using namespace boundary_sources;

// Lines that match `re` and not `except`.
size_t count_matching(const std::string& text, const std::regex& re, const std::regex& except) {
  std::istringstream in(text);
  std::string l;
  size_t n = 0;
  while (std::getline(in, l)) n += std::regex_search(l, re) && !std::regex_search(l, except) ? 1 : 0;
  return n;
}

// Every body that ends by a close is "premature" to libavformat's HTTP
// reader; and VLC's own complaints about a machine without a desktop.
const std::regex kNotTheStream("Stream ends prematurely|Input/output error|Last message repeated|dbus|interface");

struct Player {
  const char* name;
  const char* binary;
  // What README's table of players says to add to the stream URL.
  const char* recommended;
  // The warning count of one play of `url`; -1 when the player did not run.
  long (*warnings)(const std::string& url, const std::string& scratch);
};

long ffmpeg_warnings(const std::string& url, const std::string&) {
  const ProcessResult r = ServerProcess::run(kFfmpeg, {"-v", "warning", "-nostdin", "-i", url, "-f", "null", "-"},
                                             120000);
  if (!r.exited) return -1;
  // Every body that ends by a close is "premature" to ffmpeg: not a fault of the stream.
  return long(count_matching(r.err, std::regex("."), kNotTheStream));
}

long mpv_warnings(const std::string& url, const std::string& scratch) {
  const std::string log = scratch + "/mpv.log";
  unlink(log.c_str());
  const ProcessResult r = ServerProcess::run(
      "/usr/bin/mpv", {"--no-config", "--vo=null", "--ao=null", "--untimed", "--ao-null-untimed",
                       "--really-quiet", "--log-file=" + log, url},
      120000);
  if (!r.exited) return -1;
  const std::string text = read_file(log);
  return long(count_matching(text, std::regex("\\]\\[[wef]\\]\\["), kNotTheStream));
}

long gst_warnings(const std::string& url, const std::string&) {
  setenv("GST_DEBUG", "2", 1);
  const ProcessResult r = ServerProcess::run(
      "/usr/bin/gst-launch-1.0", {"-q", "playbin", "uri=" + url, "video-sink=fakesink", "audio-sink=fakesink"},
      120000);
  unsetenv("GST_DEBUG");
  if (!r.exited) return -1;
  return long(count_matching(r.err, std::regex("\\b(WARN|ERROR)\\b"), kNotTheStream));
}

long vlc_warnings(const std::string& url, const std::string&) {
  // VLC refuses to run as root.
  const ProcessResult r = ServerProcess::run(
      "/usr/sbin/runuser", {"-u", "nobody", "--", "env", "HOME=/tmp", "/usr/bin/cvlc", "-I", "dummy", "--vout",
                            "dummy", "--aout", "dummy", "--play-and-exit", "--no-loop", "--verbose=1", url},
      120000);
  if (!r.exited) return -1;
  return long(count_matching(r.out + r.err, std::regex(" (warning|error): "), kNotTheStream));
}

TEST_F(RealWorldHls, PlayersAtAnAdBreak) {
  const std::string root = web.www() + "/ad";
  std::string error;
  const std::vector<std::string> entries = make_ad_break(root, &error);
  ASSERT_EQ(error, "");
  write_file(root + "/back_to_back.ts", concat(root, entries));

  ServerProcess server{SP_BINARY, {"64M", "--quiet"}};
  ASSERT_TRUE(server.start()) << server.error();
  const std::string direct = web.url("/ad/index.m3u8");
  const std::string through = "http://127.0.0.1:7744/stream?url=" + query_escape(direct) + "&startFrom=0";
  const Player players[] = {{"ffmpeg", "/usr/bin/ffmpeg", "", ffmpeg_warnings},
                            {"mpv", "/usr/bin/mpv", "", mpv_warnings},
                            {"GStreamer playbin", "/usr/bin/gst-launch-1.0", "", gst_warnings},
                            {"VLC", "/usr/bin/cvlc", "&timeline=continuous", vlc_warnings}};
  for (const Player& p : players) {
    if (access(p.binary, X_OK) != 0) {
      std::cout << p.name << ": not installed\n";
      continue;
    }
    // Counts vary from run to run, and a player may crash now and then
    // (mpv does, with null outputs): the best of up to three runs that ended.
    auto best = [&](const std::string& url) {
      long b = -1;
      for (int i = 0; i < 3; ++i) {
        const long n = p.warnings(url, dir.path);
        if (n >= 0 && (b < 0 || n < b)) b = n;
        if (b == 0) break;
      }
      return b;
    };
    const long d = best(direct);
    const long before = best(web.url("/ad/back_to_back.ts"));
    const long now = best(through);
    const long cont = best(through + "&timeline=continuous");
    std::cout << p.name << " warnings: reading the HLS " << d << ", segments back to back " << before
              << ", through the server " << now << ", with timeline=continuous " << cont
              << " (-1: no run ended)\n";
    EXPECT_GE(now, 0) << p.name;
    EXPECT_GE(cont, 0) << p.name;
    if (d < 0) continue;  // nothing to compare with
    // No worse than reading the HLS, one line of tolerance, with the option README gives for it.
    EXPECT_LE(std::string(p.recommended).empty() ? now : cont, d + 1) << p.name;
  }
  server.stop();
}

}  // namespace
