/*
 * Checks the channel-list rewriter and its HLS-entry test against whole texts. Each list case runs
 * rewrite_channel_list with one fixed list URL and server, the case's carried parameters and a log
 * capture, then compares the output byte for byte and the logged lines exactly. HLS entries become
 * the server's /stream URL with the entry percent-encoded, relative ones resolved against the list
 * URL; every other line, line end and byte order mark stays as it came.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "resources/channel_list.h"
#include "support/log_capture.h"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

// The rewritten prefix: how.server, as set in the loop below, plus /stream?url=; the two must
// agree or no case matches.
const std::string kOut = "http://box:7744/stream?url=";

// One list case: carried holds the request parameters each HLS entry takes along, want the whole
// expected output, err the exact lines logged while rewriting.
struct ListCase {
  const char* name;
  std::string text;
  Params carried;
  std::string want;
  Lines err;
};

// From the cases: relative entries are trimmed and resolved ("two/Master.M3U8" under /iptv/,
// "/b.m3u8" at the root); carried parameters keep their order, but a carried header the entry sets
// itself is dropped; then come the entry's own headers, then startFrom=0; options other than
// headers stay in the text only; options before a non-HLS entry do not reach the next entry; a
// missing final line end is not added.
TEST(ChannelList, HlsEntriesPointAtTheServerAndEverythingElseStaysByteForByte) {
  const std::vector<ListCase> cases = {
      {"provider list: attributes, relative entry, other kinds, CR LF",
       "#EXTM3U url-tvg=\"http://epg.example/guide.xml.gz\" x-tvg-url=\"http://epg.example/g2.xml\"\r\n"
       "#EXTINF:-1 tvg-id=\"One.uk\" tvg-name=\"One, HD\" tvg-logo=\"http://logo/1.png\" group-title=\"News;UK\",One HD\r\n"
       "http://cdn.example/live/one/index.m3u8?token=a%20b&x=1\r\n"
       "#EXTINF:-1 tvg-id=\"Two\" group-title=\"Kids\",Two\r\n"
       "  two/Master.M3U8  \r\n"
       "#EXTINF:-1,Radio\r\n"
       "http://radio.example/stream.mp3\r\n"
       "#EXTINF:-1,Php\r\n"
       "http://cdn.example/play.php?file=a.m3u8\r\n"
       "#EXTINF:-1,Multicast\r\n"
       "udp://@239.0.0.1:1234\r\n",
       {},
       "#EXTM3U url-tvg=\"http://epg.example/guide.xml.gz\" x-tvg-url=\"http://epg.example/g2.xml\"\r\n"
       "#EXTINF:-1 tvg-id=\"One.uk\" tvg-name=\"One, HD\" tvg-logo=\"http://logo/1.png\" group-title=\"News;UK\",One HD\r\n" +
           kOut + "http%3A%2F%2Fcdn.example%2Flive%2Fone%2Findex.m3u8%3Ftoken%3Da%2520b%26x%3D1&startFrom=0\r\n"
           "#EXTINF:-1 tvg-id=\"Two\" group-title=\"Kids\",Two\r\n" +
           kOut + "http%3A%2F%2Flists.example%2Fiptv%2Ftwo%2FMaster.M3U8&startFrom=0\r\n"
           "#EXTINF:-1,Radio\r\n"
           "http://radio.example/stream.mp3\r\n"
           "#EXTINF:-1,Php\r\n"
           "http://cdn.example/play.php?file=a.m3u8\r\n"
           "#EXTINF:-1,Multicast\r\n"
           "udp://@239.0.0.1:1234\r\n",
       {}},
      {"options of an entry: its own headers, the carried ones, its own replacing one of those",
       "#EXTM3U\n"
       "#EXTINF:-1,A\n#EXTVLCOPT:http-user-agent=Box/1.0 (x)\n#EXTVLCOPT:http-referrer=https://portal.example/\n"
       "#EXTVLCOPT:network-caching=1000\n"
       "https://a.example/a.m3u8\n"
       "#EXTINF:-1,B\n"
       "/b.m3u8\n",
       {{"audio", "en"}, {"header", "User-Agent: Player"}, {"timeline", "continuous"}},
       "#EXTM3U\n"
       "#EXTINF:-1,A\n#EXTVLCOPT:http-user-agent=Box/1.0 (x)\n#EXTVLCOPT:http-referrer=https://portal.example/\n"
       "#EXTVLCOPT:network-caching=1000\n" +
           kOut +
           "https%3A%2F%2Fa.example%2Fa.m3u8&audio=en&timeline=continuous&header=User-Agent%3A%20Box%2F1.0%20%28x%29"
           "&header=Referer%3A%20https%3A%2F%2Fportal.example%2F&startFrom=0\n"
           "#EXTINF:-1,B\n" +
           kOut + "http%3A%2F%2Flists.example%2Fb.m3u8&audio=en&header=User-Agent%3A%20Player&timeline=continuous&startFrom=0\n",
       {}},
      {"byte order mark, blank lines, options not followed by an HLS entry, no final line end",
       "\xEF\xBB\xBF#EXTM3U\n\n#EXTVLCOPT:http-referrer=http://r/\nhttp://x/a.ts\n\n"
       "#EXTINF:-1,Plus and space\nhttp://x/a b+c.m3u8",
       {},
       "\xEF\xBB\xBF#EXTM3U\n\n#EXTVLCOPT:http-referrer=http://r/\nhttp://x/a.ts\n\n"
       "#EXTINF:-1,Plus and space\n" +
           kOut + "http%3A%2F%2Fx%2Fa%20b%2Bc.m3u8&startFrom=0",
       {}},
      {"an option value with a control byte is left out with a line",
       "#EXTM3U\n#EXTVLCOPT:http-user-agent=a\x01" "b\nhttp://x/a.m3u8\n",
       {},
       "#EXTM3U\n#EXTVLCOPT:http-user-agent=a\x01" "b\n" + kOut + "http%3A%2F%2Fx%2Fa.m3u8&startFrom=0\n",
       {"channel list: #EXTVLCOPT http-user-agent left out: not a valid header value"}},
  };
  // A new capture per case, so each case's err holds only its own lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelListRewrite how;
    how.list_url = "http://lists.example/iptv/all.m3u";
    how.server = "http://box:7744";
    how.carried = c.carried;
    LogCapture cap;
    std::string out;
    // Asserted because the output is only meaningful when the rewrite succeeds.
    ASSERT_TRUE(rewrite_channel_list(c.text, how, &out));
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(cap.err(), c.err);
  }
}

// The marker must be exactly #EXTM3U on the very first line, after at most one byte order mark; a
// failed rewrite must leave out as it was, so the default rewrite settings suffice here.
TEST(ChannelList, TextsThatAreNotExtendedM3uListsAreRefused) {
  const std::vector<std::string> texts = {
      "",
      "http://x/a.m3u8\n",  // a plain list without the marker
      "#EXTM3UX\nhttp://x/a.m3u8\n",
      "<html><body>#EXTM3U</body></html>\n",
      "\xEF\xBB\xBF\xEF\xBB\xBF#EXTM3U\n",
      "\n#EXTM3U\n",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    std::string out = "untouched";
    EXPECT_FALSE(rewrite_channel_list(t, ChannelListRewrite(), &out));
    EXPECT_EQ(out, "untouched");
  }
}

// The scheme and the .m3u8 ending match in any case; only the path counts, so a host that ends in
// .m3u8 or a query that names one does not; fragments and bracketed IPv6 hosts with a port are
// accepted.
TEST(ChannelList, HlsEntriesAreHttpUrlsWhosePathEndsInM3u8) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://h/a.m3u8", true},          {"HTTPS://h:8443/x/A.M3U8?t=1#f", true},
      {"http://h/a.m3u8#frag", true},     {"http://h/a.m3u", false},
      {"http://h/a.m3u8x", false},        {"http://h/p.php?u=a.m3u8", false},
      {"http://h.m3u8", false},           {"http://h?x=/a.m3u8", false},
      {"rtmp://h/a.m3u8", false},         {"file:///a.m3u8", false},
      {"/relative/a.m3u8", false},        {"http://[::1]:8080/a.m3u8", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hls_entry(c.first), c.second) << c.first;
}

}  // namespace
