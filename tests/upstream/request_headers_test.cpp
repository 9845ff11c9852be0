// Request heads as they go out: the plain form kept byte for byte, the
// additions over TLS, IPv6 hosts, and the headers an operator or a player adds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "upstream/cookie_jar.h"
#include "upstream/request_headers.h"
#include "upstream/ucurl.h"

namespace {

// The operator's headers for one test.
struct ScopedUpstreamHeaders {
  // Replaces the global operator headers for the lifetime of the object and puts the previous list
  // back on destruction, so cases do not leak headers into each other.
  explicit ScopedUpstreamHeaders(std::vector<header> h) : saved(upstream_headers) {
    upstream_headers = std::move(h);
  }
  ~ScopedUpstreamHeaders() { upstream_headers = saved; }
  std::vector<header> saved;
};

// keep_alive and from are passed to request_text. option holds the operator's global headers and
// own holds the stream's headers on the UCurl.
struct RequestCase {
  const char* name;
  std::string url;
  bool keep_alive;
  size_t from;
  std::vector<header> option;
  std::vector<header> own;
  std::string expected;
};

// The User-Agent line request_text adds on its own; the cases show it only on https.
const std::string kUA = "User-Agent: streamproxy/" SP_TEST_VERSION "\r\n";

// Host keeps any explicit port, even 80 on https or 443 on http. from=1000 with keep-alive adds
// "Range: bytes=1000-". Operator headers follow Connection in their given order. A stream header
// whose name matches an operator header case-insensitively replaces it, keeps the stream's
// spelling, and goes after the remaining operator headers.
TEST(RequestText, HeadsByScheme) {
  const std::vector<RequestCase> cases = {
      {"plain http keeps its bytes", "http://h/a.m3u8", false, 0, {}, {},
       "GET /a.m3u8 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
      {"plain resumed segment", "http://h:8081/s/1.ts", true, 1000, {}, {},
       "GET /s/1.ts HTTP/1.1\r\nHost: h:8081\r\nConnection: keep-alive\r\nRange: bytes=1000-\r\n\r\n"},
      {"https names itself", "https://h/a", false, 0, {}, {},
       "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" + kUA + "\r\n"},
      {"https on port 80 says so", "https://h:80/a", false, 0, {}, {},
       "GET /a HTTP/1.1\r\nHost: h:80\r\nConnection: close\r\n" + kUA + "\r\n"},
      {"http on port 443 says so", "http://h:443/a", false, 0, {}, {},
       "GET /a HTTP/1.1\r\nHost: h:443\r\nConnection: close\r\n\r\n"},
      {"IPv6 host in brackets", "http://[::1]:8080/x", false, 0, {}, {},
       "GET /x HTTP/1.1\r\nHost: [::1]:8080\r\nConnection: close\r\n\r\n"},
      {"operator headers on plain http", "http://h/a", false, 0,
       {{"Referer", "http://portal/"}, {"X-Token", "abc"}}, {},
       "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\nReferer: http://portal/\r\n"
       "X-Token: abc\r\n\r\n"},
      {"stream header replaces the operator's of that name", "http://h/a", false, 0,
       {{"X-Token", "abc"}, {"Referer", "r"}}, {{"x-token", "mine"}},
       "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\nReferer: r\r\nx-token: mine\r\n\r\n"},
      {"operator User-Agent replaces ours", "https://h/a", false, 0, {{"User-Agent", "tv/1"}}, {},
       "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\nUser-Agent: tv/1\r\n\r\n"},
      {"stream User-Agent wins over both", "https://h/a", false, 0, {{"User-Agent", "tv/1"}},
       {{"user-agent", "box"}},
       "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\nuser-agent: box\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedUpstreamHeaders scoped(c.option);
    LogCapture cap;
    UCurl u;
    u.request_headers = c.own;
    std::string url = c.url;
    u.parse_url(&url);
    EXPECT_EQ(u.request_text(c.keep_alive, c.from), c.expected);
  }
}

// Names must be tokens, so spaces and parentheses are refused. Values are trimmed at both ends,
// though an inner tab stays. CR, LF, NUL and other control bytes are refused anywhere. Host,
// Content-Length in any case, Transfer-Encoding, Connection and Range are refused outright;
// request_text writes Host, Connection and Range itself.
TEST(RequestHeaderParse, AcceptsTokensAndRefusesWhatCouldSplitARequest) {
  struct Case {
    std::string text;
    bool ok;
    std::string name;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"Referer: http://a/b", true, "Referer", "http://a/b"},
      {"X-Token:abc", true, "X-Token", "abc"},
      {"X-A:  spaced value \t", true, "X-A", "spaced value"},
      {"X-Empty:", true, "X-Empty", ""},
      {"X-Tab: a\tb", true, "X-Tab", "a\tb"},
      {"Cookie: a=b; c=d", true, "Cookie", "a=b; c=d"},
      {"no colon", false, "", ""},
      {": value", false, "", ""},
      {"Bad Name: v", false, "", ""},
      {"Bad(Name): v", false, "", ""},
      {"X-A: v\r\nHost: evil", false, "", ""},
      {"X-A: v\nX-B: w", false, "", ""},
      {std::string("X-A: v\0w", 8), false, "", ""},
      {"X-A: bell\x07", false, "", ""},
      {"Host: other", false, "", ""},
      {"content-length: 5", false, "", ""},
      {"Transfer-Encoding: chunked", false, "", ""},
      {"Connection: close", false, "", ""},
      {"Range: bytes=0-", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    header h;
    ASSERT_EQ(parse_request_header(c.text, &h), c.ok);
    // A refused header leaves h unchecked; only the accepted cases compare name and value.
    if (!c.ok) continue;
    EXPECT_EQ(h.name, c.name);
    EXPECT_EQ(h.value, c.value);
  }
}

// The result is always one Cookie line: the given cookies first, then those from the jar. A jar
// cookie is dropped if a given cookie already has its name, so s=2 never appears. The player's two
// cookie lines, differing in case, merge into one and replace the operator's line. Under /other no
// jar cookie applies, and the given line stays exactly as it was.
TEST(RequestText, OneCookieLineMergesTheJarsAndTheGivenOnes) {
  ScopedUpstreamHeaders op({{"Cookie", "op=1; s=0"}, {"Referer", "r"}});
  struct Case {
    const char* name;
    std::vector<header> own;
    const char* url;
    std::string expected_tail;
  } cases[] = {
      {"the operator's merged with the jar's", {}, "http://h/live/a.ts",
       "Referer: r\r\nCookie: op=1; s=0; j=1\r\n\r\n"},
      {"the player's replace the operator's", {{"Cookie", "own=1"}, {"cookie", "s=5"}}, "http://h/live/a.ts",
       "Referer: r\r\nCookie: own=1; s=5; j=1\r\n\r\n"},
      {"no jar cookie applies: the given lines stay as they were", {{"Cookie", "own=1"}},
       "http://h/other/a.ts", "Referer: r\r\nCookie: own=1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UCurl u;
    u.cookies = std::make_shared<CookieJar>();
    // Both jar cookies are taken from /live/m.m3u8 with no Path. They apply under /live and, as
    // the third case shows, not under /other.
    u.cookies->take("j=1", false, "h", "/live/m.m3u8");
    u.cookies->take("s=2", false, "h", "/live/m.m3u8");
    u.request_headers = c.own;
    std::string url = c.url;
    u.parse_url(&url);
    const std::string req = u.request_text(false, 0);
    // Only the tail after Referer is compared; the lines before it are covered by HeadsByScheme.
    ASSERT_GE(req.size(), c.expected_tail.size());
    EXPECT_EQ(req.substr(req.size() - c.expected_tail.size()), c.expected_tail) << req;
  }
}

}  // namespace
