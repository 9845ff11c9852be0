/*
 * Tests the text helpers (split, trim, url_decode) and the HTTP side of Request: request-line
 * parsing, line reading, and the replies and log output of start, run_request_handler and process.
 * Each socket test uses a connected Unix stream pair. The test writes the client bytes and often
 * closes its end so that reads end at end of stream; otherwise a receive time-out bounds them.
 * Tests that call start or process hand the server descriptor to a heap Request. They then read
 * the client side until it closes and compare the bytes with the expected response head. Statics
 * (head_timeout, create_thread) are changed only inside a test and set back before it ends.
 */
#include "http/request.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text_utils.h"
#include "resources/expected_head.h"
#include "support/http_client.h"
#include "support/log_capture.h"

namespace {

using Lines = std::vector<std::string>;
using Params = std::vector<std::pair<std::string, std::string>>;

// A connected stream pair: the Request reads `server`, the test plays the client.
struct SocketPair {
  // If socketpair fails, both ScopedFd members stay default-constructed and the later sends fail
  // their assertion.
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      server = ScopedFd(fds[0]);
      client = ScopedFd(fds[1]);
    }
  }
  // Bounds every read of the Request as the listener's receive time-out does.
  void set_receive_timeout_ms(int ms) {
    // Splits milliseconds into a timeval: 50 ms gives {0, 50000}, 1500 ms gives {1, 500000}.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(server.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // An ASSERT inside a void helper ends only this helper; the calling test carries on after
  // recording the failure.
  void send(const std::string& bytes) { ASSERT_TRUE(send_all(client.get(), bytes)); }
  ScopedFd server, client;
};

// Flattens the parsed parameters into name/value pairs so they can be compared in one EXPECT_EQ.
Params params_of(const Request& r) {
  Params out;
  for (const Param& p : r.params) out.emplace_back(p.name, p.value);
  return out;
}

// Takes the string by value so literals can be decoded in place and returned.
std::string decoded(std::string s) {
  url_decode(&s);
  return s;
}

// The trailing empty piece is dropped, while leading and inner empty pieces are kept. An empty
// text gives no pieces, and "," gives one empty piece. A tab does not split when the delimiter is
// a space.
TEST(TextUtils, SplitKeepsInnerEmptyPiecesOnly) {
  struct Case {
    std::string text;
    char delim;
    Lines pieces;
  } cases[] = {
      {"a,,b", ',', {"a", "", "b"}},
      {"a,", ',', {"a"}},
      {",a", ',', {"", "a"}},
      {"", ',', {}},
      {",", ',', {""}},
      {"GET  /x", ' ', {"GET", "", "/x"}},
      {"GET\t/x HTTP/1.0", ' ', {"GET\t/x", "HTTP/1.0"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.text, c.delim), c.pieces) << "[" << c.text << "]";

  // The three-argument form appends to the given vector, keeps what it already held, and returns
  // that same vector.
  Lines out{"kept"};
  EXPECT_EQ(&split("x;y", ';', out), &out);
  EXPECT_EQ(out, (Lines{"kept", "x", "y"}));
}

// The vertical tab and form feed count as white space, so an all-white-space string trims to
// empty. ltrim returns a reference to its own argument.
TEST(TextUtils, TrimRemovesAsciiWhiteSpaceAtTheEnds) {
  struct Case {
    std::string in, l, r, both;
  } cases[] = {
      {" \t a b \r\n", "a b \r\n", " \t a b", "a b"},
      {" \t\v\f\r\n", "", "", ""},
      {"", "", "", ""},
      {"x", "x", "x", "x"},
  };
  for (const Case& c : cases) {
    std::string l = c.in, r = c.in, b = c.in;
    EXPECT_EQ(&ltrim(l), &l);
    EXPECT_EQ(l, c.l);
    EXPECT_EQ(rtrim(r), c.r);
    EXPECT_EQ(trim(b), c.both);
  }
}

// The two characters after '%' are always consumed, and their value is read like a signed
// hexadecimal number. So "zz" gives 0, " 5" gives 5, "-1" gives 0xFF and "4g" gives 4. A lone "%"
// or "%4" uses only what is left.
TEST(TextUtils, UrlDecodeReadsUpToTwoCharactersAfterPercent) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a+b", "a b"},
      {"%41", "A"},
      {"%2e%2E", ".."},
      {"%4", std::string("\x04", 1)},
      {"%zz", std::string("\0", 1)},
      {"%zzq", std::string("\0q", 2)},
      {"%", std::string("\0", 1)},
      {"%4g1", std::string("\x04" "1", 2)},
      {"% 5x", std::string("\x05x", 2)},
      {"%-1", std::string("\xff", 1)},
      {"%0D%0A", "\r\n"},
      {"100%25", "100%"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded(c.in), c.out) << "[" << c.in << "]";
}

struct ParseCase {
  std::string line;  // sent with CR LF, then the client closes
  int32_t method;
  std::string resource;
  Params params;
};

// The method match is case-sensitive. Two spaces leave an empty resource, because split keeps the
// inner empty piece. The resource and parameter values are percent-decoded, but parameter names
// are not. A name runs to the next '=' and a value to the next '&', so "a&b=1" has the name "a&b"
// and "k=1=2" has the value "1=2". Carriage returns anywhere in the line are dropped, and a tab
// does not separate tokens.
TEST(RequestParse, RequestLineGivesMethodResourceAndParams) {
  const ParseCase cases[] = {
      {"GET /stats.json HTTP/1.1", METHOD_GET, "/stats.json", {}},
      {"HEAD /stream?url=http%3A%2F%2Fh%2Fm.m3u8&startFrom=5 HTTP/1.0", METHOD_HEAD, "/stream",
       {{"url", "http://h/m.m3u8"}, {"startFrom", "5"}}},
      {"POST /watchdog HTTP/1.0", METHOD_OTHER, "/watchdog", {}},
      {"get /x HTTP/1.0", METHOD_OTHER, "/x", {}},
      {"GET  /x HTTP/1.0", METHOD_GET, "", {}},
      {"GET /stream%2Ets?x=1 HTTP/1.0", METHOD_GET, "/stream.ts", {{"x", "1"}}},
      {"GET /a+b%20c HTTP/1.0", METHOD_GET, "/a b c", {}},
      {"GET /p?x=1&x=2 HTTP/1.0", METHOD_GET, "/p", {{"x", "1"}, {"x", "2"}}},
      {"GET /p?k=1=2&m HTTP/1.0", METHOD_GET, "/p", {{"k", "1=2"}, {"m", ""}}},
      {"GET /p?a&b=1 HTTP/1.0", METHOD_GET, "/p", {{"a&b", "1"}}},
      {"GET /p?start%46rom=3&v=a+b HTTP/1.0", METHOD_GET, "/p", {{"start%46rom", "3"}, {"v", "a b"}}},
      {"GET /p?a=?b HTTP/1.0", METHOD_GET, "/p", {{"a", "?b"}}},
      {"GET /p? HTTP/1.0", METHOD_GET, "/p", {}},
      {"GET /p?a= HTTP/1.0", METHOD_GET, "/p", {{"a", ""}}},
      {"GET /p?a=1& HTTP/1.0", METHOD_GET, "/p", {{"a", "1"}}},
      {"GET /p?=v HTTP/1.0", METHOD_GET, "/p", {{"", "v"}}},
      {"GET ?a=1 HTTP/1.0", METHOD_GET, "", {{"a", "1"}}},
      {"GET /x HTTP/1.0 extra tokens", METHOD_GET, "/x", {}},
      {"GE\rT /x\r HTTP/1.0", METHOD_GET, "/x", {}},
      {"GET\t/x /y HTTP/1.0", METHOD_OTHER, "/y", {}},
#if !defined(SP_MACOS)
      {"GET /two-tokens", METHOD_GET, "/two-tokens", {}},
#endif
  };
  for (const ParseCase& c : cases) {
    SocketPair pair;
    pair.send(c.line + "\r\n");
    // Closing the client makes the read end at end of stream instead of waiting for more bytes.
    pair.client.reset();
    Request r(pair.server.get(), 1000, nullptr, nullptr);
    ASSERT_NO_THROW(r.parse_resource()) << c.line;
    EXPECT_EQ(r.method, c.method) << c.line;
    EXPECT_EQ(r.resource, c.resource) << c.line;
    EXPECT_EQ(params_of(r), c.params) << c.line;
  }
}

// After carriage returns are dropped, each of these leaves fewer tokens than a request line needs,
// and each throws Http406 "Invalid Request".
TEST(RequestParse, TooFewTokensAreRejected) {
  const std::string cases[] = {
      "\r\n", "GET\r\n", "GET\r\r\n", " \r\n", "GET",  // the last one: closed before its line feed
      "",                                              // closed with nothing sent
#if defined(SP_MACOS)
      "GET /two-tokens\r\n",
#endif
  };
  for (const std::string& c : cases) {
    SocketPair pair;
    pair.send(c);
    pair.client.reset();
    Request r(pair.server.get(), 1000, nullptr, nullptr);
    try {
      r.parse_resource();
      ADD_FAILURE() << "accepted: [" << c << "]";
    } catch (const Http406& e) {
      EXPECT_STREQ(e.what(), "Invalid Request");
    }
  }
}

// End of stream ends the line just as a line feed would.
TEST(RequestParse, LineWithoutLineFeedBeforeCloseIsParsed) {
  SocketPair pair;
  pair.send("GET /y?a=1 HTTP/1.0");
  pair.client.reset();
  Request r(pair.server.get(), 1000, nullptr, nullptr);
  r.parse_resource();
  EXPECT_EQ(r.resource, "/y");
  EXPECT_EQ(params_of(r), (Params{{"a", "1"}}));
}

// readline with a limit of 4096 takes at most 4095 bytes. Without the 9 bytes of "GET /p?v=", that
// leaves 4086 bytes of value. skip_headers then reads the rest of the long line as one header
// line, then Host, then the empty line.
TEST(RequestParse, LongRequestLineIsCutAndItsRestSkippedAsAHeader) {
  const std::string value(5000, 'v');
  SocketPair pair;
  pair.send("GET /p?v=" + value + " HTTP/1.0\r\nHost: h\r\n\r\nBODY\n");
  Request r(pair.server.get(), 1000, nullptr, nullptr);
#if defined(SP_MACOS)
  EXPECT_THROW(r.parse_resource(), Http406);  // the cut took the protocol token
#else
  r.parse_resource();
  // 4095 bytes of the line: "GET /p?v=" and 4086 bytes of the value.
  EXPECT_EQ(params_of(r), (Params{{"v", std::string(4086, 'v')}}));
#endif
  r.skip_headers();
  std::string next;
  r.readline(next, 4096);
  EXPECT_EQ(next, "BODY");  // nothing past the empty line was taken
}

// Names must match whole and with the same case, and the first match wins. The result points into
// params. A parameter without '=' is still found, with an empty value.
TEST(RequestParse, GetParamFindsTheFirstExactName) {
  Request r(-1, 0, nullptr, nullptr);
  r.parse_url("/s?url=a&URL=b&url=c&u=d&startFrom");
  ASSERT_EQ(r.params.size(), 5u);
  EXPECT_EQ(r.get_param("url"), &r.params[0].value);
  EXPECT_EQ(r.get_param("URL"), &r.params[1].value);
  EXPECT_EQ(r.get_param("startFrom"), &r.params[4].value);
  EXPECT_EQ(r.get_param("ur"), nullptr);
  EXPECT_EQ(r.get_param("url "), nullptr);
  EXPECT_EQ(r.get_param(""), nullptr);
  EXPECT_EQ(r.get_param("u"), &r.params[3].value);
}

// The value is decoded before it is read, so "%20%2B7" is " +7", which gives 7. Parsing stops at
// the first non-digit, and 4294967297 is 2^32 + 1, which keeps 1 in 32 bits. Only the first
// startFrom counts, and a missing one gives 0.
TEST(RequestParse, StartFromIsReadLikeStrtolIntoInt32) {
  struct Case {
    std::string target;
    int32_t value;
  } cases[] = {
      {"/stream?startFrom=12abc", 12},
      {"/stream?startFrom=abc", 0},
      {"/stream?startFrom=-3", -3},
      {"/stream?startFrom=%20%2B7", 7},
      {"/stream?startFrom=4294967297", 1},  // stored as 32 bits
      {"/stream", 0},
      {"/stream?startFrom=5&startFrom=6", 5},
  };
  for (const Case& c : cases) {
    Request r(-1, 0, nullptr, nullptr);
    r.parse_url(c.target);
    EXPECT_EQ(r.start_from(), c.value) << c.target;
  }
}

// The return value counts the bytes consumed, including the line feed and any dropped carriage
// returns: "ab\r\n" returns 4 with the line "ab". A limit of 4 consumes 3 bytes without the line
// feed, which the next call ends. A limit of 1 clears the line, returns 1 and consumes nothing. At
// end of stream "xy" counts 3, and after that 0.
TEST(RequestReadline, CountsBytesDropsCarriageReturnsAndStopsAtTheLimit) {
  SocketPair pair;
  pair.send("ab\r\nc\rd\nabcdef\n\n");
  Request r(pair.server.get(), 0, nullptr, nullptr);
  std::string line = "stale";
  EXPECT_EQ(r.readline(line, 1), 1);  // limits below 2 read nothing
  EXPECT_EQ(line, "");
  EXPECT_EQ(r.readline(line, 4096), 4);
  EXPECT_EQ(line, "ab");
  EXPECT_EQ(r.readline(line, 4096), 4);
  EXPECT_EQ(line, "cd");
  EXPECT_EQ(r.readline(line, 4), 4);  // max - 1 bytes consumed
  EXPECT_EQ(line, "abc");
  EXPECT_EQ(r.readline(line, 4096), 4);
  EXPECT_EQ(line, "def");
  EXPECT_EQ(r.readline(line, 4096), 1);
  EXPECT_EQ(line, "");
  pair.send("xy");
  pair.client.reset();
  EXPECT_EQ(r.readline(line, 4096), 3);
  EXPECT_EQ(line, "xy");
  EXPECT_EQ(r.readline(line, 4096), 0);
  EXPECT_EQ(line, "");
}

// Without the time-out ending the line, one silent line would take 4095 time-outs.
TEST(RequestReadline, SilentClientIsGivenUpAfterOneReceiveTimeout) {
  SocketPair pair;
  pair.set_receive_timeout_ms(50);
  Request r(pair.server.get(), 0, nullptr, nullptr);
  auto begin = std::chrono::steady_clock::now();

  // Nothing was sent, so the first time-out leaves no tokens and the parse fails.
  EXPECT_THROW(r.parse_resource(), Http406);

  // A partial line ended by the time-out is parsed as if a line feed had come.
  pair.send("GET /half HTTP/1.0");  // then silence, no line feed
  r.parse_resource();
  EXPECT_EQ(r.resource, "/half");

  pair.send("Host: h\r\nX-Half: ");  // silence inside a header line
  r.skip_headers();
  std::string line;
  // skip_headers stopped at the time-out inside "X-Half: ". The stream is still silent, so nothing
  // is consumed and 0 is returned.
  EXPECT_EQ(r.readline(line, 4096), 0);  // silent: nothing consumed

  // Each wait costs about 50 ms, so the whole test must stay well below 5 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

TEST(RequestStart, SilentClientGetsTheRejectionAndTheClose) {
  LogCapture cap;
  SocketPair pair;
  pair.set_receive_timeout_ms(50);
  // The descriptor is released to the Request. read_until_close can return only once the Request's
  // side of the pair is closed.
  auto* r = new Request(pair.server.release(), 0, nullptr, nullptr);
  r->start();
  delete r;
  EXPECT_EQ(read_until_close(pair.client.get()), expected_head("406 Invalid Request", "plain/text"));
#if defined(SP_MACOS)
  EXPECT_EQ(cap.out(), Lines{});
#else
  EXPECT_EQ(cap.out(), (Lines{"", "Request::start", "", "Request::start 1", "Request::parse_resource",
                              "Request::parse_resource -- readline: ", "Request::parse_resource -- split",
                              "Invald Request"}));
#endif
  EXPECT_EQ(cap.err(), Lines{});
}

// A head that never completes, however steadily its bytes come or however
// long each wait of the socket may be, ends at the overall deadline.
TEST(RequestStart, HeadNotCompleteByTheDeadlineIsDroppedUnanswered) {
  struct Case {
    const char* name;
    std::string first;    // sent at once
    std::string trickle;  // then one byte every 30 ms
  } cases[] = {
      {"request line trickled", "", "GET /watchdog HTTP/1.0 and on and on and on and on"},
      {"header trickled", "GET /watchdog HTTP/1.0\r\n", "X-Slow: never ending header value"},
      {"silent after the request line", "GET /stats.json HTTP/1.0\r\n", ""},
  };
  // head_timeout is static, so it is saved here and restored after the loop for the tests that
  // follow.
  const auto saved = Request::head_timeout;
  Request::head_timeout = std::chrono::milliseconds(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture cap;
    SocketPair pair;
    pair.set_receive_timeout_ms(10000);  // as the listener sets it
    pair.send(c.first);
    const auto begin = std::chrono::steady_clock::now();
    auto* r = new Request(pair.server.release(), 0, nullptr, nullptr);
    std::thread server([r] {
      r->start();
      delete r;
    });
    std::string got;
    // 200 polls of 30 ms bound the loop at about 6 s. Each pass also sends the next byte of the
    // trickle, so a steady client never lets the socket's own 10 s wait expire.
    for (size_t i = 0; i < 200; ++i) {  // at most 6 s
      pollfd p{pair.client.get(), POLLIN, 0};
      if (poll(&p, 1, 30) == 1) {
        char buf[256];
        const ssize_t n = read(pair.client.get(), buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      if (i < c.trickle.size()) send_all(pair.client.get(), c.trickle.substr(i, 1));
    }
    const auto took = std::chrono::steady_clock::now() - begin;
    // The server thread is joined before the log is checked, so its error line is already
    // captured.
    server.join();
    EXPECT_EQ(got, "");
    // Ten times the deadline for a busy machine; without one the socket's
    // 10 s wait (or the trickle) would keep the loop to its end.
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    EXPECT_EQ(cap.err(), Lines{"request head not complete in time, closing connection"});
  }
  Request::head_timeout = saved;
}

// Control bytes (tab, CR, LF, NUL, 0x1F, 0x7F) come back as '?' in the status reason, while '~'
// and the UTF-8 bytes pass through. Path matching is exact, so "/Stream" and "/stream/" are
// unknown. Two spaces give an empty resource.
TEST(RequestStart, UnknownPathGetsNotFoundWithControlCharactersReplaced) {
  struct Case {
    std::string target, status;
  } cases[] = {
      {"/abc", "404 /abc Not Found"},
      {"/a%0D%0ASet-Cookie:%20x=1", "404 /a??Set-Cookie: x=1 Not Found"},
      {"/t\tab%00%1F%7F%7E%C3%A9", "404 /t?ab???~\xC3\xA9 Not Found"},
      {"/Stream", "404 /Stream Not Found"},
      {"/stream/", "404 /stream/ Not Found"},
      {"", "404  Not Found"},
  };
  for (const Case& c : cases) {
    LogCapture cap;
    SocketPair pair;
    pair.send("GET " + c.target + " HTTP/1.0\r\nHost: h\r\n\r\n");
    auto* r = new Request(pair.server.release(), 0, nullptr, nullptr);
    r->start();
    delete r;
    EXPECT_EQ(read_until_close(pair.client.get()), expected_head(c.status, "plain/text")) << c.target;
    EXPECT_EQ(cap.err(), Lines{"not found"});
  }
}

// A bad header= parameter is refused before any upstream request, and the
// reply carries a fixed reason, nothing of what was sent.
TEST(RequestStart, BadStreamHeaderParameterIsRefusedWithAFixedReason) {
  // The first header= is valid, so the refusal comes from the second one. The cases cover a CR LF
  // in the value, a space in the name, a missing colon, a Host header and a NUL. The missing
  // "parse URL" lines show that the refusal happens before the URL is handled.
  for (const std::string header : {"X-A:%20b%0D%0AHost:%20evil", "Bad%20Name:%20v", "no-colon",
                                   "Host:%20other", "X-A:%20v%00w"}) {
    SCOPED_TRACE(header);
    LogCapture cap;
    SocketPair pair;
    pair.send("GET /stream?url=http://127.0.0.1:1/m.m3u8&header=X-Ok:%20fine&header=" + header +
              " HTTP/1.0\r\n\r\n");
    auto* r = new Request(pair.server.release(), 0, nullptr, nullptr);
    r->start();
    delete r;
    EXPECT_EQ(read_until_close(pair.client.get()),
              expected_head("406 Invalid header parameter", "plain/text"));
    for (const std::string& line : cap.out()) EXPECT_EQ(line.find("parse URL"), std::string::npos);
  }
}

// A url= whose host no request may carry gets no stream and no upstream
// request; one that only holds hostile bytes in its path is streamed (they
// go out encoded).
TEST(RequestStart, UrlParameterWithAnInvalidHostIsRefused) {
  // Each host, once decoded, holds a CR LF, a space, an LF inside brackets or a NUL. The single
  // error line starts with the refused URL.
  for (const std::string url : {"http%3A%2F%2Fo%0D%0AX%3A%20y%2Fa.m3u8", "http://o%20o/a.m3u8",
                                "https://%5B::1%0A%5D/a.m3u8", "http://%00/"}) {
    SCOPED_TRACE(url);
    LogCapture cap;
    SocketPair pair;
    pair.send("GET /stream?url=" + url + " HTTP/1.0\r\n\r\n");
    auto* r = new Request(pair.server.release(), 0, nullptr, nullptr);
    r->start();
    delete r;
    EXPECT_EQ(read_until_close(pair.client.get()), expected_head("406 Invalid url parameter", "plain/text"));
    for (const std::string& line : cap.out()) EXPECT_EQ(line.find("parse URL"), std::string::npos);
    ASSERT_EQ(cap.err().size(), 1u);
    EXPECT_EQ(cap.err()[0].rfind("refused url parameter: http", 0), 0u) << cap.err()[0];
  }
}

TEST(RequestStart, UnknownTimelineIsRefusedBeforeAnyUpstreamRequest) {
  // The refused values are empty, a different case, a trailing space and an unknown word, so the
  // match is exact.
  for (const std::string timeline : {"", "Continuous", "continuous%20", "sources"}) {
    SCOPED_TRACE(timeline);
    LogCapture cap;
    SocketPair pair;
    pair.send("GET /stream?url=http://127.0.0.1:1/m.m3u8&timeline=" + timeline + " HTTP/1.0\r\n\r\n");
    auto* r = new Request(pair.server.release(), 0, nullptr, nullptr);
    r->start();
    delete r;
    EXPECT_EQ(read_until_close(pair.client.get()),
              expected_head("406 Invalid timeline parameter", "plain/text"));
    for (const std::string& line : cap.out()) EXPECT_EQ(line.find("parse URL"), std::string::npos);
  }
}

// The request is read in full and reaches the resource dispatch. The last captured line is the
// stderr "not found", which cap.all() prefixes with "E:".
TEST(RequestStart, ProgressLinesOfAServedRequest) {
  LogCapture cap;
  SocketPair pair;
  pair.send("GET /nowhere?a=1 HTTP/1.0\r\nHost: h\r\n\r\n");
  auto* r = new Request(pair.server.release(), 0, nullptr, nullptr);
  r->start();
  delete r;
#if defined(SP_MACOS)
  EXPECT_EQ(cap.out(), Lines{});
#else
  EXPECT_EQ(cap.out(), (Lines{"", "Request::start", "", "Request::start 1", "Request::parse_resource",
                              "Request::parse_resource -- readline: GET /nowhere?a=1 HTTP/1.0",
                              "Request::parse_resource -- split", "it's GET", "parse url", "after parse url", "",
                              "Request::start 2", "", "Request::start 3 << /nowhere"}));
#endif
  EXPECT_EQ(cap.all().back(), "E:not found");
}

// run_request_handler returns true when the handler returns normally. Otherwise it returns false
// and logs one line: what() for exceptions derived from std::exception (Http406 included), the
// text of a thrown C string, and "unknown exception" for any other type, such as a thrown int
// pointer.
TEST(RequestHandler, EscapingExceptionsAreLoggedNotPropagated) {
  static int thrown_object = 0;
  struct Case {
    std::function<void()> handler;
    bool ok;
    Lines err;
  } cases[] = {
      {[] {}, true, {}},
      {[] { throw std::runtime_error("boom"); }, false, {"request failed: boom"}},
      {[] { throw Http406("Invalid Request"); }, false, {"request failed: Invalid Request"}},
      {[] { throw "upstream gone"; }, false, {"request failed: upstream gone"}},
      {[] { throw &thrown_object; }, false, {"request failed: unknown exception"}},
  };
  for (const Case& c : cases) {
    LogCapture cap;
    EXPECT_EQ(run_request_handler(c.handler), c.ok);
    EXPECT_EQ(cap.err(), c.err);
  }
}

// Fails every thread creation with EAGAIN without starting anything.
int failing_thread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

// The Request is released as well; LeakSanitizer builds would report it otherwise.
TEST(RequestProcess, ThreadThatCannotStartClosesTheConnection) {
  LogCapture cap;
  SocketPair pair;
  // create_thread is a static hook. It is set back to pthread_create right after the call so that
  // later tests start real threads.
  Request::create_thread = &failing_thread_create;
  (new Request(pair.server.release(), 0, nullptr, nullptr))->process();
  Request::create_thread = &pthread_create;

  // A zero poll time-out requires the client side to be readable at once. A read of 0 then means
  // the Request closed the connection without sending any bytes.
  pollfd p{pair.client.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 0), 1);
  char c;
  EXPECT_EQ(read(pair.client.get(), &c, 1), 0);  // closed, nothing sent
  // The error line carries strerror(EAGAIN).
  EXPECT_EQ(cap.err(), Lines{"Couldn't start request thread: Resource temporarily unavailable"});
#if !defined(SP_MACOS)
  EXPECT_EQ(cap.out(), (Lines{"Request::process", "Request::process end"}));
#endif
}

}  // namespace
