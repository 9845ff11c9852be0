// A channel list of three entries through /playlist.m3u of the real binary:
// the reply byte for byte, then mpv and VLC taking it for a playlist and
// playing its first entry through this server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/stream_client.h"
#include "support/fake_upstream.h"
#include "support/http_client.h"
#include "support/media_tools.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;

// The agent named by the list's #EXTVLCOPT line; the first channel's /stream entry carries it
// escaped, and the server must send it on every fetch of that channel.
const char kAgent[] = "ChannelBox/2.1";

class ChannelListE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = scratch.path;
    // Every file of the VOD is served twice, under /ch1/ and /ch2/, so both channels have the same
    // bytes.
    ASSERT_EQ(make_player_vod(dir), "");
    for (const auto& entry : fs::directory_iterator(dir)) {
      FakeUpstream::Reply r;
      r.body = file_bytes(entry.path());
      for (const char* channel : {"/ch1/", "/ch2/"}) up.set(channel + entry.path().filename().string(), r);
    }
    FakeUpstream::Reply list;
    // The second entry is relative: against /lists/tv.m3u it resolves to /ch2/index.m3u8. The
    // third is a plain segment and is expected back unchanged.
    list.body = head + up.url("/ch1/index.m3u8") + "\n" + middle + "../ch2/index.m3u8\n" + tail +
                up.url("/ch1/seg000.ts") + "\n";
    up.set("/lists/tv.m3u", list);
    // Both players get this URL on port 7744, so the list itself also comes from the server.
    playlist_url = "http://127.0.0.1:7744/playlist.m3u?url=" + query_escape(up.url("/lists/tv.m3u"));
    ASSERT_TRUE(server.start()) << server.error();
  }

  // The /stream URL the reply gives a channel of the origin.
  std::string entry(const std::string& path, bool agent, const std::string& box = "127.0.0.1:7744") const {
    // Only the first channel follows the #EXTVLCOPT line, so only its entry gets the escaped
    // header parameter "User-Agent: ChannelBox/2.1".
    return "http://" + box + "/stream?url=" + query_escape(up.url(path)) +
           (agent ? "&header=User-Agent%3A%20ChannelBox%2F2.1" : "") + "&startFrom=0";
  }

  // The first channel's segments were fetched by the server (with the
  // agent its option names), every one of them, and never by the player.
  void expect_first_entry_played_through_the_server() const {
    for (const char* seg : {"/ch1/seg000.ts", "/ch1/seg001.ts", "/ch1/seg002.ts"}) {
      const auto reqs = up.requests_for(seg);
      ASSERT_FALSE(reqs.empty()) << seg;
      // Only the first request of each segment is checked for the exact header line.
      const std::string& raw = reqs[0].raw;
      EXPECT_NE(raw.find(std::string("\r\nUser-Agent: ") + kAgent + "\r\n"), std::string::npos) << raw;
    }
    // An index request without the agent is taken as the player fetching the origin directly.
    for (const auto& r : up.requests_for("/ch1/index.m3u8"))
      EXPECT_NE(r.raw.find(kAgent), std::string::npos) << "the player went to the origin itself: " << r.raw;
  }

  // The tvg attributes, the quoted comma in tvg-name and the #EXTVLCOPT line must all come back
  // byte for byte in the reply.
  const std::string head =
      "#EXTM3U x-tvg-url=\"http://epg.example/tv.xml.gz\"\n"
      "#EXTINF:-1 tvg-id=\"one.example\" tvg-name=\"One, HD\" tvg-logo=\"http://logo.example/1.png\" "
      "group-title=\"News\",One HD\n"
      "#EXTVLCOPT:http-user-agent=ChannelBox/2.1\n";
  const std::string middle = "#EXTINF:-1 tvg-id=\"two.example\" group-title=\"Kids\",Two\n";
  const std::string tail = "#EXTINF:-1 group-title=\"Plain files\",Three\n";
  ScratchDir scratch;
  FakeUpstream up;
  std::string playlist_url;
  ServerProcess server{SP_BINARY, {"16M", "--quiet"}};
};

// The entries name the server as the player's Host header does.
TEST_F(ChannelListE2E, TheReplyIsTheListWithItsHlsEntriesOnThisServer) {
  const std::string reply = http_exchange("GET /playlist.m3u?url=" + query_escape(up.url("/lists/tv.m3u")) +
                                          " HTTP/1.1\r\nUser-Agent: x\r\nhost: tv-box.lan:7744\r\n\r\n");
  EXPECT_EQ(reply,
            "HTTP/1.0 200 OK\r\nContent-Type: audio/x-mpegurl\r\nConnection: close\r\nAllow: GET, HEAD\r\n"
            "Cache-Control: no-cache\r\nAccess-Control-Allow-Origin: *\r\n\r\n" +
                head + entry("/ch1/index.m3u8", true, "tv-box.lan:7744") + "\n" + middle +
                entry("/ch2/index.m3u8", false, "tv-box.lan:7744") + "\n" +
                tail + up.url("/ch1/seg000.ts") + "\n");
  // Two of the three entries are rewritten: the two HLS playlists, but not the plain .ts file.
  EXPECT_TRUE(server.wait_out_line("channel list: 2 of 3 entries through this server"));
}

TEST_F(ChannelListE2E, MpvPlaysTheFirstEntryThroughTheServer) {
  const ProcessResult r = ServerProcess::run(
      "/usr/bin/mpv", {"--no-config", "--vo=null", "--ao=null", "--untimed", "--frames=25", playlist_url}, 120000);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> playing;
  for (const std::string& line : split_lines(r.out + r.err))
    if (line.compare(0, 9, "Playing: ") == 0) playing.push_back(line.substr(9));
  EXPECT_EQ(playing, (std::vector<std::string>{entry("/ch1/index.m3u8", true), entry("/ch2/index.m3u8", false),
                                               up.url("/ch1/seg000.ts")}))
      << r.out << r.err;
  // This is the stream the VOD files hold; mpv reports it only if it decoded the first entry.
  EXPECT_NE(r.out.find("(+) Video --vid=1 (h264 320x180 25.000fps)"), std::string::npos) << r.out;
  expect_first_entry_played_through_the_server();
}

// VLC will not run as root: it plays as nobody, with a home of its own.
TEST_F(ChannelListE2E, VlcPlaysTheFirstEntryThroughTheServer) {
  if (access("/usr/bin/cvlc", X_OK) != 0) GTEST_SKIP() << "VlcPlaysTheFirstEntryThroughTheServer: VLC is not installed";
  const std::string home = scratch.path + "/vlc-home";
  // The home must be writable by uid 65534, and the scratch directory must be traversable by it
  // (0755).
  ASSERT_EQ(mkdir(home.c_str(), 0777), 0);
  ASSERT_EQ(chmod(home.c_str(), 0777), 0);
  ASSERT_EQ(chmod(scratch.path.c_str(), 0755), 0);
  // setpriv drops to uid and gid 65534 with no groups. --run-time=2 ends playback after two
  // seconds.
  const ProcessResult r = ServerProcess::run(
      "/usr/bin/setpriv",
      {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env", "HOME=" + home, "/usr/bin/cvlc",
       "-I", "dummy", "--verbose=2", "--vout=dummy", "--aout=dummy", "--play-and-exit", "--run-time=2",
       playlist_url},
      120000);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // At --verbose=2 VLC logs each URL it opens in this quoted form. It must be the rewritten first
  // entry.
  const std::string opened = "`" + entry("/ch1/index.m3u8", true) + "' successfully opened";
  EXPECT_NE((r.out + r.err).find(opened), std::string::npos) << r.out << r.err;
  expect_first_entry_played_through_the_server();
}

}  // namespace
