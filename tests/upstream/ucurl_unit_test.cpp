// UCurl pieces that need no peer: URL splitting, status line, head and body
// parsing from bytes already received.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "ucurl_fixture.h"
#include "upstream/request_target.h"

namespace {

struct UrlCase {
  std::string url;
  std::string host;
  int port;
  std::string path;
  int cache_type;
  int is_https;
};

// Each row runs on a new UCurl with its own LogCapture, and the first logged line must echo the
// URL. The rows pin the defaults: port 80 for http and 443 for https, and "/" when the path is
// empty. "h:abc" gives port 0 rather than an exception. "@:81" carries its own port, so it is a
// literal host "@" and not the placeholder, and cache_type stays 0.
TEST(UCurlParseUrl, SplitsHostPortPathAndReplacesPlaceholders) {
  ScopedCacheMaps maps;
  // The segment map answers the "@" placeholder (cache_type 1) and the playlist map answers "~"
  // (cache_type 2), so the two addresses tell which map a row used.
  maps.segments.setCacheMapString("10.0.0.5:8081");
  maps.playlists.setCacheMapString("10.0.0.6:8082");
  const std::vector<UrlCase> cases = {
      {"http://h", "h", 80, "/", 0, 0},
      {"http://h:8080", "h", 8080, "/", 0, 0},
      {"http://h:8080/a?b=1", "h", 8080, "/a?b=1", 0, 0},
      {"http://h/x:y", "h", 80, "/x:y", 0, 0},
      {"http://h/a/b.ts?x=1&y=%20", "h", 80, "/a/b.ts?x=1&y=%20", 0, 0},
      {"https://h/p", "h", 443, "/p", 0, 1},
      {"https://h:8443/p", "h", 8443, "/p", 0, 1},
      {"https://h", "h", 443, "/", 0, 1},
      {"http://[::1]:8080/x.m3u8", "::1", 8080, "/x.m3u8", 0, 0},
      {"http://[::1]/x", "::1", 80, "/x", 0, 0},
      {"https://[fd00::2]", "fd00::2", 443, "/", 0, 1},
      {"http://[::ffff:127.0.0.1]:81/x?q", "::ffff:127.0.0.1", 81, "/x?q", 0, 0},
      {"https://@/ch1/hls/s.ts", "10.0.0.5", 8081, "/ch1/hls/s.ts", 1, 1},
      {"http://h:abc/p", "h", 0, "/p", 0, 0},
      {"http://@:81/p", "@", 81, "/p", 0, 0},
      {"http://@/ch1/hls/s.ts", "10.0.0.5", 8081, "/ch1/hls/s.ts", 1, 0},
      {"http://@", "10.0.0.5", 8081, "/", 1, 0},
      {"http://~/ch1/index.m3u8", "10.0.0.6", 8082, "/ch1/index.m3u8", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    LogCapture cap;
    UCurl u;
    std::string url = c.url;
    u.parse_url(&url);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.cache_type, c.cache_type);
    EXPECT_EQ(u.is_https, c.is_https);
    // at(0) throws if nothing was logged, which fails the row instead of reading an empty vector.
    EXPECT_EQ(cap.out().at(0), "parse URL: " + c.url);
  }
}

// Message of the exception parse_url throws, or "" when it throws none.
std::string parse_error(UCurl& u, std::string url) {
  // parse_url reports failure by throwing a pointer to a heap UCurlException. The url parameter is
  // a copy, so the caller's string is untouched by whatever parse_url does through its pointer.
  try {
    u.parse_url(&url);
  } catch (UCurlException* e) {
    // The unique_ptr deletes the exception on return. The returned string is built from what()
    // before that destructor runs, so the text is still valid when it is copied.
    std::unique_ptr<UCurlException> owned(e);
    return e->what();
  }
  return "";
}

// The message is the text before "://", or the whole URL when there is no "://" ("h/x"). The
// scheme check is case-sensitive, so "HTTP" is refused. A placeholder with an empty map names
// which kind of cache server is missing.
TEST(UCurlParseUrl, RefusesOtherSchemesAndMissingCacheServers) {
  ScopedCacheMaps maps;  // both empty
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ftp://h/x", "ftp"},
      {"h/x", "h/x"},
      {"HTTP://h/", "HTTP"},
      {"http://@/ch1/hls/s.ts", "No cache server found"},
      {"http://~/ch1/index.m3u8", "No playlist cache server found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    LogCapture cap;
    UCurl u;
    EXPECT_EQ(parse_error(u, c.first), c.second);
    // A refusal leaves cache_type at 0, even for the "@" and "~" rows that got as far as choosing
    // a map.
    EXPECT_EQ(u.cache_type, 0);
  }
}

// Brackets around a cache server's host are stripped just as in a URL. The second lookup shows
// that https with "~" still takes the map's port (80), not 443.
TEST(UCurlParseUrl, BracketedCacheServersAreIPv6) {
  ScopedCacheMaps maps;
  maps.segments.setCacheMapString("[::1]:8080");
  maps.playlists.setCacheMapString("[fd00::2]:80");
  LogCapture cap;
  UCurl u;
  std::string url = "http://@/a/b/c.ts";
  u.parse_url(&url);
  EXPECT_EQ(u.host, "::1");
  EXPECT_EQ(u.port, 8080);
  url = "https://~/a/index.m3u8";
  u.parse_url(&url);
  EXPECT_EQ(u.host, "fd00::2");
  EXPECT_EQ(u.port, 80);
  EXPECT_EQ(u.cache_type, 2);
}

// The refused forms are an unclosed bracket, text between "]" and the path, and empty brackets.
// Brackets after the first "/" belong to the path, so that URL passes with no message.
TEST(UCurlParseUrl, RefusesBrokenBracketedHosts) {
  for (std::string url : {"http://[::1/x", "http://[::1]x/y", "http://h/[::1]x", "http://[/]"}) {
    SCOPED_TRACE(url);
    LogCapture cap;
    UCurl u;
    const std::string e = parse_error(u, url);
    if (url == "http://h/[::1]x")
      EXPECT_EQ(e, "");  // brackets in the path are the path's
    else
      EXPECT_EQ(e, "Bad IPv6 address in URL: " + url);
  }
}

// Each text fails on the port (missing, empty, non-numeric, 0, or 70000 above 65535) or on the
// host (junk around brackets, a bad character, a non-address in brackets). Each failure throws,
// logs the invalidation and clears that entry's alive flag.
TEST(UCurlParseUrl, UnusableCacheServerTextIsInvalidated) {
  for (std::string text : {"hostonly", "host:", "host:x", "host:0", "host:70000", "[::1]", "[::1]x:80",
                           "[::1:80", "h!st:80", "[h]:80"}) {
    SCOPED_TRACE(text);
    ScopedCacheMaps maps;
    maps.segments.setCacheMapString(text);
    LogCapture cap;
    UCurl u;
    EXPECT_EQ(parse_error(u, "http://@/a/b/c.ts"), "Unusable cache server: " + text);
    EXPECT_EQ(u.cache_type, 0);
    EXPECT_TRUE(cap.has_out("Invalidating cache server " + text));
    EXPECT_FALSE(maps.segments.rings[0].servers[0].alive);
  }
}

// Bytes of a URL that would end the request line, or start a header line or
// a second request, go out percent-encoded; the fragment stays with us.
TEST(UCurlRequestTarget, HostileBytesAreEncodedAndTheFragmentIsNotSent) {
  struct Case {
    std::string url;
    std::string path;
  };
  // "%zz" and a trailing "%" go out unchanged, so existing percent signs are not re-encoded. A
  // fragment is dropped along with any CR LF inside it. A query with no path gets "/" in front.
  // The NUL row passes an explicit length of 12, so the NUL stays in the string.
  const std::vector<Case> cases = {
      {"http://o/a.m3u8 HTTP/1.1\r\nHost: o\r\n\r\nGET /admin",
       "/a.m3u8%20HTTP/1.1%0D%0AHost:%20o%0D%0A%0D%0AGET%20/admin"},
      {"http://o/seg1.ts#t=0", "/seg1.ts"},
      {"http://o/a?q=1#f\r\nX: y", "/a?q=1"},
      {"http://o/a%20b?x=%41&y=%zz&z=100%", "/a%20b?x=%41&y=%zz&z=100%"},
      {"http://o/a b\tc\x7f" "d", "/a%20b%09c%7Fd"},
      {"http://o/caf\xC3\xA9.ts?n=\xFF", "/caf%C3%A9.ts?n=%FF"},
      {std::string("http://o/a\0b", 12), "/a%00b"},
      {"http://o?x=1 2", "/?x=1%202"},
      {"http://o:81?x", "/?x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture cap;
    UCurl u;
    std::string url = c.url;
    u.parse_url(&url);
    EXPECT_EQ(u.host, "o");
    EXPECT_EQ(u.path, c.path);
    // With these arguments the request is a bare GET carrying only Host and Connection: close.
    // Host names the port only when it is not the default (":81").
    const std::string req = u.request_text(false, 0);
    // Every CR and LF from the URL is encoded, so the first CRLF in the request is the real end of
    // the request line.
    const std::string line = req.substr(0, req.find("\r\n"));
    EXPECT_EQ(line, "GET " + c.path + " HTTP/1.1");
    // The rest of the request must be exactly the two expected headers, so no header line smuggled
    // in through the URL can appear.
    EXPECT_EQ(req.substr(line.size()), "\r\nHost: o" + std::string(u.port == 81 ? ":81" : "") +
                                           "\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(cap.out().size(), 1u);
    // The log line shows the URL as encode_target_bytes renders it, so raw control bytes from the
    // URL do not reach the log.
    EXPECT_EQ(cap.out()[0], "parse URL: " + encode_target_bytes(c.url));
  }
}

// Refused hosts set the exception's refused flag, not just a message, and url_host_acceptable must
// agree with parse_url on each one. The cases include a 254-character name, a zone id ("%25eth0")
// and userinfo ("user@o").
TEST(UCurlParseUrl, HostsNoRequestMayCarryAreRefusedForGood) {
  const std::vector<std::string> refused = {
      "http://o\r\nX: y/a", "http://o o/a.m3u8", "http://o\x01/", "https://[::1\r\n]/",
      "http:///a",          "http://?x",         "http://[abc]/", "http://user@o/",
      "http://caf\xC3\xA9/", "https://" + std::string(254, 'a') + "/",
      // inet_pton stops at the NUL and would see "::"
      std::string("http://[::\0\0\xF2]/y.ts", 19), "http://[::1%25eth0]/"};
  for (const std::string& url : refused) {
    SCOPED_TRACE(url);
    LogCapture cap;
    UCurl u;
    std::string copy = url;
    bool was_refused = false;
    std::string what;
    try {
      u.parse_url(&copy);
    } catch (UCurlException* e) {
      std::unique_ptr<UCurlException> owned(e);
      was_refused = e->refused;
      what = e->what();
    }
    EXPECT_TRUE(was_refused);
    EXPECT_EQ(what, "Invalid host in URL: " + encode_target_bytes(url));
    EXPECT_FALSE(url_host_acceptable(url));
  }
  for (const std::string url : {"http://@/x", "http://@:81/x", "https://~/i.m3u8", "ftp://o o/",
                                "http://h_1.example-2:80/x", "http://[::1]/", "http://127.0.0.1#a b"})
    EXPECT_TRUE(url_host_acceptable(url)) << url;
}

// One status-line row: the bytes received, the expected return value, http11 after the call, the
// error lines logged, and what is left in the buffer.
struct StatusCase {
  std::string received;
  int result;
  int http11;
  std::vector<std::string> err;
  std::string left;
};

// Accepted 2xx lines return 0 and only 301, 302, 303, 307 and 308 return -3. Any other code, a
// four-digit code or a double space returns -2 and logs the line. A wrong version, lowercase
// "http", an empty line or a missing code returns -1. The status line and its CRLF are consumed,
// leaving the header bytes.
TEST(UCurlStatusLine, JudgesTheFirstLine) {
  const std::vector<StatusCase> cases = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n", 0, 1, {}, "A: b\r\n"},
      {"HTTP/1.0 206 Partial Content\r\n", 0, 0, {}, ""},
      {"HTTP/1.1 204 No Content\r\n", 0, 1, {}, ""},
      {"HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\n", -3, 1, {}, "Location: /x\r\n"},
      {"HTTP/1.0 302 Found\r\n", -3, 0, {}, ""},
      {"HTTP/1.1 303 See Other\r\n", -3, 1, {}, ""},
      {"HTTP/1.1 307 Temporary Redirect\r\n", -3, 1, {}, ""},
      {"HTTP/1.1 308 Permanent Redirect\r\n", -3, 1, {}, ""},
      {"HTTP/1.1 300 Multiple Choices\r\n", -2, 1,
       {"HTTP response first_line: HTTP/1.1 300 Multiple Choices"}, ""},
      {"HTTP/1.1 304 Not Modified\r\n", -2, 1,
       {"HTTP response first_line: HTTP/1.1 304 Not Modified"}, ""},
      {"HTTP/1.1 3020 Found\r\n", -2, 1, {"HTTP response first_line: HTTP/1.1 3020 Found"}, ""},
      {"HTTP/1.1  200 OK\r\n", -2, 1, {"HTTP response first_line: HTTP/1.1  200 OK"}, ""},
      {"HTTP/2 200\r\n", -1, -7, {"Not HTTP/1.x?"}, ""},
      {"http/1.1 200 OK\r\n", -1, -7, {"Not HTTP/1.x?"}, ""},
      {"\r\nHTTP/1.1 200 OK\r\n", -1, -7, {"Empty http state?"}, "HTTP/1.1 200 OK\r\n"},
      {"HTTP/1.1\r\n", -1, 1, {"No http status code?"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    LogCapture cap;
    UCurl u;
    // -7 is a sentinel: it survives wherever the call never recognised a version, so each row
    // shows whether http11 was set.
    u.http11 = -7;
    std::string buf = c.received;
    EXPECT_EQ(u.get_read_response_state(&buf), c.result);
    EXPECT_EQ(u.http11, c.http11);
    EXPECT_EQ(cap.err(), c.err);
    EXPECT_EQ(buf, c.left);
  }
}

// The name is the text before the first colon, kept as is (trailing space included). The value
// loses its leading blanks ("  1234" becomes "1234"), a line without a colon is dropped, and an
// empty value is kept. The return is 1 once the blank line ends the head, and the body bytes
// remain in buf.
TEST(UCurlHeaders, SplitsTheHeadAndLeavesTheBodyBytes) {
  UCurl u;
  std::string buf =
      "Content-Length:  1234\r\nNoColon\r\nLocation: http://x/y?a=b\r\n"
      "content-range : bytes 1-2/3\r\nX-Empty:\r\n\r\nBODY\r\n\r\n";
  // This stale entry shows that parsing replaces the header list rather than appending to it.
  u.headers.push_back(header{"Old", "x"});
  ASSERT_EQ(u.get_read_response_headers(&buf, &u.headers), 1);
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& h : u.headers) got.emplace_back(h.name, h.value);
  std::vector<std::pair<std::string, std::string>> want = {{"Content-Length", "1234"},
                                                           {"Location", "http://x/y?a=b"},
                                                           {"content-range ", "bytes 1-2/3"},
                                                           {"X-Empty", ""}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(buf, "BODY\r\n\r\n");
  // find_header ignores case but otherwise matches names exactly, so "content-range " with its
  // space is not found as Content-Range.
  ASSERT_NE(u.find_header("CONTENT-LENGTH"), nullptr);
  EXPECT_EQ(u.find_header("content-length")->value, "1234");
  EXPECT_EQ(u.find_header("Content-Range"), nullptr);  // its name has a space
}

// A blank first line ends the head with no headers and consumes only that CRLF.
TEST(UCurlHeaders, AHeadWithoutHeaderLinesEndsAtOnce) {
  UCurl u;
  std::string buf = "\r\nBODY";
  ASSERT_EQ(u.get_read_response_headers(&buf, &u.headers), 1);
  EXPECT_TRUE(u.headers.empty());
  EXPECT_EQ(buf, "BODY");
}

// body_position is the offset just past the body in the whole resource. For example, range start
// 1000 plus length 5 gives 1005. Without a usable "bytes a-b/c" range it is just the body length.
struct BodyCase {
  std::vector<header> headers;
  std::string received;
  bool ok;
  std::string body;
  uint64_t body_position;
  std::vector<std::string> err;
};

// A shorter Content-Length truncates ("hel"). Chunked is matched without regard to case or blanks
// and beats Content-Length 99. Chunk extensions and trailers are skipped, and "identity" counts as
// no coding. A negative, non-numeric or overflowing length is unknown.
TEST(UCurlBody, LengthAndRangeFromTheHead) {
  const std::vector<BodyCase> cases = {
      {{{"Content-Length", "5"}}, "hello", true, "hello", 5, {}},
      {{{"content-length", "5"}}, "hello", true, "hello", 5, {}},
      {{{"Content-Length", "3"}}, "hello", true, "hel", 3, {}},
      {{{"Content-Length", "0"}}, "", true, "", 0, {}},
      {{{"Content-Length", "5"}, {"Content-Range", "bytes 1000-1004/5000"}},
       "hello", true, "hello", 1005, {}},
      {{{"Content-Length", "5"}, {"content-range", "bytes 7-11/12"}}, "hello", true, "hello", 12, {}},
      {{{"Content-Length", "5"}, {"Content-Range", "1000-1004/5000"}}, "hello", true, "hello", 5, {}},
      {{{"Content-Length", "5"}, {"Content-Range", "bytes 1000"}}, "hello", true, "hello", 5, {}},
      {{{"Content-Length", "5"}, {"Content-Range", "bytes */5000"}}, "hello", true, "hello", 5, {}},
      {{{"Transfer-Encoding", "Chunked"}}, "5;ext=1\r\nhello\r\n0\r\nT: x\r\n\r\n", true, "hello", 5,
       {}},
      {{{"Content-Length", "99"},
        {"transfer-encoding", " chunked "},
        {"Content-Range", "bytes 7-11/12"}},
       "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n", true, "hello", 12, {}},
      {{{"Transfer-Encoding", "identity"}, {"Content-Length", "5"}}, "hello", true, "hello", 5, {}},
      {{{"Transfer-Encoding", "gzip, chunked"}}, "5\r\nhello\r\n0\r\n\r\n", false, "", 0,
       {"Unsupported transfer coding: gzip, chunked"}},
      {{{"Transfer-Encoding", "chunked"}}, "5\r\nhelloX", false, "", 0,
       {"Malformed chunked body after 5 bytes"}},
      {{{"Content-Length", "-5"}}, "hello", false, "", 0, {"Content-Length unknown"}},
      {{{"Content-Length", "abc"}}, "hello", false, "", 0, {"Content-Length unknown"}},
      // 2^64 + 1 must not wrap to a length of 1.
      {{{"Content-Length", "18446744073709551617"}}, "hello", false, "", 0,
       {"Content-Length unknown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.back().name + ": " + c.headers.back().value);
    LogCapture cap;
    UCurl u;
    u.http11 = 1;
    u.headers = c.headers;
    // out and n start with junk so each accepted row proves both were overwritten.
    std::string buf = c.received, out = "stale";
    size_t n = 99;
    // With a string and no CBuffer the body goes to out, and an empty key means no decryption.
    EXPECT_EQ(u.get_read_body(&buf, &out, nullptr, &n, "", nullptr, false), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.body);
      EXPECT_EQ(n, c.body.size());
      EXPECT_EQ(u.body_position, c.body_position);
    }
    EXPECT_EQ(cap.err(), c.err);
  }
}

// Only versions 0 and 1 are handled, so http11 = 2 is refused before any body byte is taken.
TEST(UCurlBody, UnsupportedVersionIsRefused) {
  LogCapture cap;
  UCurl u;
  u.http11 = 2;
  u.headers = {{"Content-Length", "1"}};
  std::string buf = "x", out;
  size_t n;
  EXPECT_FALSE(u.get_read_body(&buf, &out, nullptr, &n, "", nullptr, false));
  EXPECT_EQ(cap.err(), std::vector<std::string>{"Unsupported HTTP version"});
}

// The key is 16 bytes, the AES-128 key size that get_read_body insists on.
const std::string kKey = "0123456789abcdef";

// Twenty plaintext bytes pad up to the next 16-byte boundary, 32. An empty IV string means a zero
// IV. Passing kKey + "extra" shows only the first 16 key bytes are used. A body decrypted whole
// leaves no cipher state active.
TEST(UCurlBody, SegmentThatCameWithTheHeadIsDecryptedWhole) {
  const std::string plain = "twenty bytes exactly";
  const std::string iv = "IV-IV-IV-IV-IV-!";
  for (const std::string& v : {std::string(), iv}) {
    SCOPED_TRACE(v.empty() ? "zero iv" : "given iv");
    std::string cipher = encrypt(plain, kKey, v);
    ASSERT_EQ(cipher.size(), 32u);
    UCurl u;
    u.http11 = 1;
    u.headers = {{"Content-Length", "32"}};
    CBuffer cb;
    std::string buf = cipher;
    size_t n = 0;
    ASSERT_TRUE(u.get_read_body(&buf, nullptr, &cb, &n, kKey + "extra", nullptr, false, v));
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(drain(cb), plain);
    EXPECT_FALSE(u.cipher.active());
  }
}

// A 9-byte key and a 2-byte IV are each refused with their sizes logged, and nothing reaches the
// CBuffer.
TEST(UCurlBody, ShortKeyAndBadIvAreRefused) {
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
      {{"short key", ""}, "AES-128 key too short: 9 bytes, 16 needed"},
      {{kKey, "iv"}, "AES-128 IV must be 16 bytes, not 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    LogCapture cap;
    UCurl u;
    u.http11 = 1;
    u.headers = {{"Content-Length", "32"}};
    CBuffer cb;
    std::string buf(32, 'x');
    size_t n;
    EXPECT_FALSE(u.get_read_body(&buf, nullptr, &cb, &n, c.first.first, nullptr, false,
                                 c.first.second));
    EXPECT_EQ(cap.err(), std::vector<std::string>{c.second});
    EXPECT_EQ(cb.size, 0u);
  }
}

// Content-Range starts at 16 and requested_from matches, so this is the middle of an encrypted
// segment. A fresh UCurl has no cipher state from the first half, so the body is refused and
// nothing is written.
TEST(UCurlBody, ResumedEncryptedBodyWithoutCipherStateIsRefused) {
  LogCapture cap;
  UCurl u;
  u.http11 = 1;
  u.headers = {{"Content-Length", "16"}, {"Content-Range", "bytes 16-31/32"}};
  u.requested_from = 16;
  CBuffer cb;
  std::string buf(16, 'x');
  size_t n;
  EXPECT_FALSE(u.get_read_body(&buf, nullptr, &cb, &n, kKey, nullptr, true));
  EXPECT_EQ(cap.err(), std::vector<std::string>{"No cipher state to resume the encrypted segment"});
  EXPECT_EQ(cb.size, 0u);
}

// The allocator hook always returns null, so the first block cannot be made. The CBuffer records
// alloc_failed and the body fails with the allocation error.
TEST(UCurlBody, FailedBlockAllocationFailsTheBody) {
  LogCapture cap;
  UCurl u;
  u.http11 = 1;
  u.headers = {{"Content-Length", "4"}};
  CBuffer cb;
  cb.alloc_data = [](size_t) -> void* { return nullptr; };
  std::string buf = "data";
  size_t n;
  EXPECT_FALSE(u.get_read_body(&buf, nullptr, &cb, &n, "", nullptr, false));
  EXPECT_TRUE(cb.alloc_failed);
  EXPECT_EQ(cap.err(), std::vector<std::string>{"CBUFF: Unable to allocate mem for cblock data"});
}

}  // namespace
