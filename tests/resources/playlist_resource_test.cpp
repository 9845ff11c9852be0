// /playlist.m3u against a loopback origin: the list fetched with the
// request's headers, this server's address taken from Host or from the
// connection, and each failure answered with its own status.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "expected_head.h"
#include "http/request.h"
#include "resources/resource_playlist.h"
#include "support/fake_upstream.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "upstream/ucurl.h"

namespace {

using Reply = FakeUpstream::Reply;
using Lines = std::vector<std::string>;

// One relative HLS entry, resolved against the list's URL on the origin, and one entry that is not
// HLS and must come back unchanged.
const std::string kList = "#EXTM3U\n#EXTINF:-1 tvg-id=\"a\",A\nch/a.m3u8\n#EXTINF:-1,B\nhttp://other/b.mp4\n";

// What one request gave: the bytes the client read until the connection closed, and the lines
// logged while serving.
struct Served {
  std::string reply;
  Lines err;
};

class PlaylistResource : public ::testing::Test {
 protected:
  // A short pause between fetch attempts keeps the failing cases quick; the setting is global, so
  // the destructor puts the defaults back for other tests.
  PlaylistResource() { ucurl_timeouts.attempt_pause_ms = 5; }
  ~PlaylistResource() override { ucurl_timeouts_reset(); }

  // Serves one request with these parameters and returns what the player got.
  Served serve(const std::vector<Param>& params, const std::string& host = "box:7744") {
    // The server end is closed after serving so the client's read sees the end of the stream; the
    // capture is opened first so it holds only this request's lines.
    TcpPair p = tcp_pair();
    EXPECT_TRUE(p.server.valid());
    LogCapture cap;
    ResourcePlaylist(p.server.get(), params, host).serve();
    p.server.reset();
    return {read_until_close(p.client.get()), cap.err()};
  }

  // The loopback origin; it records every request it receives.
  FakeUpstream up;
};

TEST_F(PlaylistResource, TheListComesBackRewrittenForTheHostThePlayerNamed) {
  Reply r;
  r.body = kList;
  up.set("/lists/all.m3u?k=1", r);
  const Served s = serve({{"url", up.url("/lists/all.m3u?k=1")}, {"header", "X-Token: abc"}, {"audio", "de"}});
  const std::string a = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(up.port()) + "%2Flists%2Fch%2Fa.m3u8";
  EXPECT_EQ(s.reply, expected_head("200 OK", "audio/x-mpegurl") + "#EXTM3U\n#EXTINF:-1 tvg-id=\"a\",A\n" +
                         "http://box:7744/stream?url=" + a + "&header=X-Token%3A%20abc&audio=de&startFrom=0\n" +
                         "#EXTINF:-1,B\nhttp://other/b.mp4\n");
  EXPECT_EQ(s.err, Lines{});
  // The list's own fetch carries the header as well.
  ASSERT_EQ(up.requests().size(), 1u);
  // The header parameter is also sent as a real header on the fetch of the list itself.
  EXPECT_NE(up.requests()[0].raw.find("\r\nX-Token: abc\r\n"), std::string::npos) << up.requests()[0].raw;
}

// Without a usable Host the reply names the address and port the request
// came in on.
TEST_F(PlaylistResource, WithoutAPlainHostTheConnectionsOwnAddressIsUsed) {
  // An empty Host, one with a quote, a port that is not a number, or path characters all fall back
  // to the connection's own address; a bracketed IPv6 host or a plain name is used as given.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"[::1]:7744", "http://[::1]:7744"},
      {"tv.example", "http://tv.example"},
      {"a\"b", ""},
      {"box:77x4", ""},
      {"box/x?y=", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    TcpPair p = tcp_pair();
    ASSERT_TRUE(p.server.valid());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // The expected fallback is built from the local port of the server socket, on the IPv4
    // loopback address.
    ASSERT_EQ(getsockname(p.server.get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    const std::string own = "http://127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    const std::vector<Param> none;
    // Only server_base is asked for, so nothing is fetched here.
    EXPECT_EQ(ResourcePlaylist(p.server.get(), none, c.first).server_base(), c.second.empty() ? own : c.second);
  }
}

struct Refusal {
  const char* name;
  std::vector<Param> params;  // "URL" in a value stands for the origin's /list
  Reply reply;
  std::string status;
  Lines err;
};

// Any status other than 200 gets the reason Not Found.
Reply text_reply(const std::string& body, int status = 200) {
  Reply r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "Not Found";
  r.body = body;
  return r;
}

TEST_F(PlaylistResource, EachFailureHasItsOwnAnswer) {
  Reply huge = text_reply("#EXTM3U\n# a comment line to fill the list up\n");
  // floor(kMaxList / size) + 1 copies of the body always come to more than kMaxList bytes, by less
  // than one copy.
  huge.repeat = (ResourcePlaylist::kMaxList / huge.body.size()) + 1;
  // The smallest accepted list, for cases that must be refused whatever the origin returns.
  Reply exact = text_reply("#EXTM3U\n");
  const std::string url = up.url("/list");
  const std::vector<Refusal> cases = {
      {"an HTML page", {{"url", url}}, text_reply("<html>#EXTM3U</html>\n"), "406 Invalid channel list",
       {"not a channel list: " + url}},
      {"a list above 16 MiB", {{"url", url}}, huge, "406 Invalid channel list",
       {"Body larger than 16777216 bytes", "channel list larger than 16777216 bytes: " + url}},
      {"not found", {{"url", url}}, text_reply("gone", 404), "502 Channel list unavailable", {}},
      {"a header that is not one", {{"url", url}, {"header", "X-Bad\x01: 1"}}, exact,
       "406 Invalid header parameter", {}},
      {"no url", {{"audio", "en"}}, exact, "406 Invalid Request", {}},
      {"a host no request may carry", {{"url", "http://o\r\nX: 1/a.m3u"}}, exact, "406 Invalid url parameter",
       {"refused url parameter: http://o%0D%0AX:%201/a.m3u"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    up.set("/list", c.reply);
    const Served s = serve(c.params);
    // Every refusal is a bare head with the plain/text type and no body.
    EXPECT_EQ(s.reply, expected_head(c.status, "plain/text"));
    // For a 502 only the last line is fixed; the fetch may log lines before it.
    if (c.status.compare(0, 3, "502") == 0) {
      ASSERT_FALSE(s.err.empty());
      EXPECT_EQ(s.err.back(), "channel list unavailable: " + url);
    } else {
      EXPECT_EQ(s.err, c.err);
    }
  }
  // Nothing listening at all.
  const std::string refused = "http://127.0.0.1:" + std::to_string(FakeUpstream::refused_port()) + "/l.m3u";
  const Served s = serve({{"url", refused}});
  EXPECT_EQ(s.reply, expected_head("502 Channel list unavailable", "plain/text"));
  ASSERT_FALSE(s.err.empty());
  EXPECT_EQ(s.err.back(), "channel list unavailable: " + refused);
}

}  // namespace
