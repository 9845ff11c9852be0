// The players' URL form that README shows, played with ffmpeg and GStreamer to
// the end of a VOD that ffmpeg made.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/stream_client.h"
#include "support/fake_upstream.h"
#include "support/media_tools.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 150;  // 6 s at 25 frames a second

size_t count_lines(const std::string& text, const std::regex& line) {
  std::istringstream in(text);
  std::string l;
  size_t n = 0;
  while (std::getline(in, l)) n += std::regex_search(l, line) ? 1 : 0;
  return n;
}

// The URL of README's player examples, cut around the master playlist's
// (encoded) URL; every example must use the same one.
struct ReadmeForm {
  std::string before, after;
  std::string error;
};

ReadmeForm readme_form() {
  ReadmeForm form;
  std::istringstream in(file_bytes(std::string(SP_SOURCE_DIR) + "/README.md"));
  const std::regex example("^    (mpv|vlc|ffplay|ffmpeg|gst-launch-1\\.0) .*'(http://box:7744/stream\\?url=)([^&']+)([^']*)'");
  std::string line, url;
  std::vector<std::string> players;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, example)) continue;
    players.push_back(m[1]);
    const std::string whole = m[2].str() + m[3].str() + m[4].str();
    if (!url.empty() && whole != url) form.error = "README's examples differ: " + url + " and " + whole;
    url = whole;
    form.before = std::regex_replace(m[2].str(), std::regex("//box:"), "//127.0.0.1:");
    form.after = m[4];
  }
  if (players != std::vector<std::string>{"mpv", "vlc", "ffplay", "ffmpeg", "gst-launch-1.0"})
    form.error = "README names " + std::to_string(players.size()) + " player examples, not the five expected";
  return form;
}

class PlayersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    form = readme_form();
    ASSERT_EQ(form.error, "");
    const std::string dir = scratch.path;
    ASSERT_EQ(make_player_vod(dir), "");
    for (const auto& entry : fs::directory_iterator(dir)) {
      FakeUpstream::Reply r;
      r.body = file_bytes(entry.path());
      up.set("/vod/" + entry.path().filename().string(), r);
    }
    FakeUpstream::Reply master;
    master.body = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=320x180\nindex.m3u8\n";
    up.set("/vod/master.m3u8", master);
    url = form.before + query_escape(up.url("/vod/master.m3u8")) + form.after;
    ASSERT_TRUE(server.start()) << server.error();
  }
  ReadmeForm form;
  ScratchDir scratch;
  std::string url;
  FakeUpstream up;
  ServerProcess server{SP_BINARY, {"16M", "--quiet"}};
};

TEST_F(PlayersE2E, FfmpegDecodesEveryFrame) {
  const ProcessResult r =
      ServerProcess::run("/usr/bin/ffmpeg", {"-v", "error", "-nostdin", "-i", url, "-map", "0:v", "-f", "framecrc", "-"}, 60000);
  // ffmpeg calls every body that ends by a close "premature" and says so on
  // standard error; what counts is that it got every frame and ended well.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_lines(r.out, std::regex("^0,")), static_cast<size_t>(kFrames)) << url << r.err;
}

TEST_F(PlayersE2E, GstreamerPlaybinPlaysToTheEnd) {
  const ProcessResult r = ServerProcess::run(
      "/usr/bin/gst-launch-1.0",
      {"-v", "playbin", "uri=" + url, "video-sink=fakesink silent=false", "audio-sink=fakesink"}, 60000);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Got EOS from element \"playbin"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(count_lines(r.out, std::regex("last-message = chain")), static_cast<size_t>(kFrames)) << url;
}

}  // namespace
