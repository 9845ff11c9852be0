// URLs written to split requests, as a player, a playlist or a Location header
// may hand them to the client: the bytes that reach the origin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fetch_fixture.h"

namespace {

class HostileUrls : public UCurlFetch {};

// Spaces and CR LF here would end the request line and start a second request if sent raw.
const std::string kSplitting = "/a.m3u8 HTTP/1.1\r\nHost: o\r\n\r\nGET /admin";
// Each space becomes %20, CR %0D and LF %0A, while '/' and ':' stay as they are.
const std::string kSplittingSent = "/a.m3u8%20HTTP/1.1%0D%0AHost:%20o%0D%0A%0D%0AGET%20/admin";

TEST_F(HostileUrls, HostileUrlsGoOutAsOneRequestWithTheirBytesEncoded) {
  up.set(kSplittingSent, body_reply("one"));
  up.set("/b%20c%01.m3u8", body_reply("two"));
  // The Location holds a space, byte 0x01 and a fragment; the stored path shows the fragment
  // dropped and the other bytes encoded.
  up.set("/r", FakeUpstream::redirect(302, "/b c\x01.m3u8#frag ment"));
  up.set("/seg1.ts", body_reply("segment"));
  std::string out;
  ASSERT_TRUE(UCurl().get(up.url(kSplitting), &out));
  EXPECT_EQ(out, "one");
  ASSERT_TRUE(UCurl().get(up.url("/r"), &out));
  EXPECT_EQ(out, "two");
  CBuffer cb;
  // The fragment #t=0 is not sent; 7 is the length of "segment".
  EXPECT_EQ(UCurl().get_stream(up.url("/seg1.ts#t=0"), &cb, true, speed, 0), 7);

  const auto seen = up.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].raw, request(kSplittingSent, "close"));
  EXPECT_EQ(seen[1].raw, request("/r", "close"));
  EXPECT_EQ(seen[2].raw, request("/b%20c%01.m3u8", "close"));
  // String gets ask with close and the stream asks with keep-alive.
  EXPECT_EQ(seen[3].raw, request("/seg1.ts", "keep-alive"));
  EXPECT_EQ(cap.err(), std::vector<std::string>{});
}

TEST_F(HostileUrls, AnInvalidHostFailsTheRequestAtOnceWithOneLine) {
  up.set("/r", FakeUpstream::redirect(302, "http://evil host/x"));
  // CR LF inside the host is refused before any connect.
  const std::string bad = "http://o\r\nX: y/a";
  const std::string line = "Invalid host in URL: http://o%0D%0AX:%20y/a";
  std::string out;
  EXPECT_FALSE(UCurl().get(bad, &out));
  EXPECT_EQ(cap.err(), std::vector<std::string>{line});
  cap.clear();
  CBuffer cb;
  UCurl u;
  EXPECT_EQ(u.get_stream(bad, &cb, false, speed, 0), -1);
  EXPECT_TRUE(u.url_refused);
  EXPECT_EQ(cap.err(), std::vector<std::string>{line});
  // Neither bad-host call opened a connection.
  EXPECT_EQ(up.connections(), 0);

  cap.clear();
  EXPECT_FALSE(UCurl().get(up.url("/r"), &out));
  EXPECT_EQ(cap.err(), std::vector<std::string>{"Invalid host in URL: http://evil%20host/x"});
  // Only the redirecting request arrived; the Location's host with a space is refused before the
  // second fetch.
  EXPECT_EQ(up.requests().size(), 1u);
}

}  // namespace
