// The real binaries of both flavours, talked to over loopback on port 7744.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "resources/expected_head.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/upstream_front.h"

namespace {

using Lines = std::vector<std::string>;

// One build of the server under test: name labels the test instance, binary is the executable
// started, and macos selects the expectations where the two builds differ in trace output and in
// parsing.
struct Flavour {
  const char* name;
  const char* binary;
  bool macos;
};

// gtest calls PrintTo when it prints a parameter in a failure message, so a failing case shows
// "linux" or "macos" rather than the struct's raw bytes.
void PrintTo(const Flavour& f, std::ostream* os) { *os << f.name; }

// Both suites are instantiated over these two entries, so every TEST_P runs once against each
// binary.
const Flavour kFlavours[] = {{"linux", SP_BINARY, false}, {"macos", SP_BINARY_MACOS, true}};

// expected_head builds a full reply head from a status text and a content type; a HEAD reply must
// equal one of these exactly, and a GET reply is the head followed by its body.
const std::string kJsonHead = expected_head("200 OK", "application/json");
const std::string kStreamHead = expected_head("200 Will try to stream...", "application/octet-stream");
const std::string kRejected = expected_head("406 Invalid Request", "plain/text");
// The /stats.json body of a server that has streamed nothing, with every counter at zero.
const std::string kZeroStats =
    "{\"last_chunk_speed\": 0,\"avg_speed\": 0,\"cbuff_size\": 0,\"selected_profile\": 0}\n";
const std::string kOkBody = "\"OK\"\n";

// A 404 echoes the requested path in its status line, so "/nowhere" gives "404 /nowhere Not
// Found"; the cases below show that the query string is not echoed.
std::string not_found(const std::string& path) { return expected_head("404 " + path + " Not Found", "plain/text"); }

// Keeps every line that starts with any of the prefixes, in the order the server wrote them; the
// break stops a line that fits two prefixes from being kept twice.
Lines matching(const Lines& lines, const std::vector<std::string>& prefixes) {
  Lines out;
  for (const std::string& l : lines)
    for (const std::string& p : prefixes)
      if (l.compare(0, p.size(), p) == 0) {
        out.push_back(l);
        break;
      }
  return out;
}

// Each test gets a freshly started server with a 1000000-byte buffer; if start fails, SetUp's
// assertion ends the test with the process's own error text.
class ServerTest : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()) << server.error(); }

  bool macos() const { return GetParam().macos; }

  // GetParam is usable in a member initializer because gtest sets the parameter before it
  // constructs the fixture.
  ServerProcess server{GetParam().binary, {"1000000"}};
};

// No fixture is needed: these tests start the binary themselves, and ServerProcess::run returns
// only after the process has exited, with its status and both output streams.
class ServerCommandLineTest : public ::testing::TestWithParam<Flavour> {};

TEST_P(ServerCommandLineTest, NoArgumentEndsWithStatusTwo) {
  ProcessResult r = ServerProcess::run(GetParam().binary, {});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Specify maximal buffer size\n");
  EXPECT_EQ(r.out, "");
}

TEST_P(ServerCommandLineTest, PortHeldEndsWithBindMessageAndStatusOne) {
  PortLock lock;
  ASSERT_TRUE(lock.ok()) << lock.error();
  // This socket listens on the server's port itself, so the server's own bind on that port must
  // fail.
  ScopedFd holder(socket(AF_INET, SOCK_STREAM, 0));
  int one = 1;
  setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kServerPort);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder.get(), 1), 0);

  // "100k" is a valid size, so an exit with status 1 can only come from the failed bind and not
  // from argument parsing.
  ProcessResult r = ServerProcess::run(GetParam().binary, {"100k"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Couldn't bind listening socket.\n");
  EXPECT_EQ(r.out, "");
}

// Only the start of each stream is compared, so text after it, such as the version number, may
// vary; the two empty() checks also require a stream to be empty exactly when no start is
// expected.
TEST_P(ServerCommandLineTest, HelpVersionAndRefusedSizesEndAtOnce) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_start, err_start;
  } cases[] = {
      {{"--help"}, 0, "Usage: streamproxy [OPTIONS] SIZE\n", ""},
      {{"--version"}, 0, "streamproxy ", ""},
      {{"abc"}, 2, "", "streamproxy: invalid buffer size 'abc'"},
      {{"0"}, 2, "", "streamproxy: buffer size '0' is zero"},
      {{"--listen", "example.org", "16M"}, 2, "", "streamproxy: --listen needs a numeric"},
      {{"--quiet"}, 2, "", "Specify maximal buffer size\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = ServerProcess::run(GetParam().binary, c.args);
    EXPECT_TRUE(r.exited) << c.args[0];
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out.substr(0, c.out_start.size()), c.out_start) << c.args[0];
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << c.args[0];
    EXPECT_EQ(r.out.empty(), c.out_start.empty()) << c.args[0];
    EXPECT_EQ(r.err.empty(), c.err_start.empty()) << c.args[0];
  }
}

// The listener keeps to the one address it is given; a quiet server writes no
// trace lines but still reports events.
TEST_P(ServerCommandLineTest, ListensOnTheNamedAddressOnly) {
  // The address given to --listen, one address that must accept a connection and one that must
  // refuse it; "[::1]" checks that the bracketed IPv6 form binds the same as "::1".
  struct Case {
    const char* listen;
    const char* reachable;
    const char* unreachable;
  } cases[] = {{"127.0.0.2", "127.0.0.2", "127.0.0.1"}, {"::1", "::1", "127.0.0.1"}, {"[::1]", "::1", "127.0.0.1"}};
  for (const Case& c : cases) {
    ServerProcess server(GetParam().binary, {"--listen", c.listen, "--quiet", "1M"});
    ASSERT_TRUE(server.start()) << c.listen << ": " << server.error();
    EXPECT_FALSE(http_connect_address(c.unreachable).valid()) << c.listen;
    ScopedFd client = http_connect_address(c.reachable);
    ASSERT_TRUE(client.valid()) << c.listen;
    ASSERT_TRUE(send_all(client.get(), "GET /nowhere HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(read_until_close(client.get()), not_found("/nowhere")) << c.listen;
    // Waiting for the event line before stop makes sure the server has written it before shutdown,
    // so the stream comparisons below are not racing the server.
    EXPECT_TRUE(server.wait_err_line("not found")) << c.listen;
    server.stop();
    EXPECT_EQ(server.out_text(), "") << c.listen;
    EXPECT_EQ(server.err_lines(), Lines{"not found"}) << c.listen;
  }
}

// Without --listen one socket takes players of both families.
TEST_P(ServerTest, PlayersConnectOverIPv4AndIPv6) {
  // Without an IPv6 loopback the ::1 player is skipped with a note instead of failing the test.
  const bool has_v6 = has_ipv6_loopback();
  for (const char* address : {"127.0.0.1", "::1"}) {
    if (std::string(address) == "::1" && !has_v6) {
      std::cout << "no IPv6 loopback (::1) on this machine: IPv6 player not tried\n";
      continue;
    }
    ScopedFd client = http_connect_address(address);
    ASSERT_TRUE(client.valid()) << address;
    ASSERT_TRUE(send_all(client.get(), "GET /stats.json HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(read_until_close(client.get()), kJsonHead + kZeroStats) << address;
  }
}

// Routes are matched case-sensitively and without a trailing slash, HEAD of /update-cache-map
// still gets its body, percent-encoded CR and LF come back as '?' so the status line stays one
// line, and a request line without a version is rejected by the macOS build but routed by the
// Linux one.
TEST_P(ServerTest, EveryRouteAnswersWithItsExactReply) {
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"HEAD /stream HTTP/1.0\r\n\r\n", kStreamHead},
      {"HEAD /stream.ts?url=http%3A%2F%2Fh%2Fm.m3u8 HTTP/1.1\r\nHost: h\r\n\r\n", kStreamHead},
      // A stream needs its url (streams themselves are the end-to-end tests' part).
      {"GET /stream HTTP/1.0\r\n\r\n", kRejected},
      {"POST /stream.ts?startFrom=3&URL=x HTTP/1.0\r\n\r\n", kRejected},
      {"GET /stats.json HTTP/1.0\r\n\r\n", kJsonHead + kZeroStats},
      {"POST /stats.json?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", kJsonHead + kZeroStats},
      {"HEAD /stats.json HTTP/1.0\r\n\r\n", kJsonHead},
      // The read-only views answer a head alone with their own types.
      {"HEAD /streams.json HTTP/1.0\r\n\r\n", kJsonHead},
      {"HEAD /metrics?x=1 HTTP/1.0\r\n\r\n", expected_head("200 OK", "text/plain; version=0.0.4; charset=utf-8")},
      {"HEAD /status HTTP/1.0\r\n\r\n", expected_head("200 OK", "text/html; charset=utf-8")},
      {"GET /status/ HTTP/1.0\r\n\r\n", not_found("/status/")},
      {"GET /watchdog HTTP/1.0\r\n\r\n", kJsonHead},
      {"HEAD /watchdog HTTP/1.0\r\n\r\n", kJsonHead},
      {"GET /update-cache-map HTTP/1.0\r\n\r\n", kJsonHead + kOkBody},
      {"HEAD /update-cache-map HTTP/1.0\r\n\r\n", kJsonHead + kOkBody},
      {"GET /nowhere?x=1 HTTP/1.0\r\n\r\n", not_found("/nowhere")},
      {"GET /Stream HTTP/1.0\r\n\r\n", not_found("/Stream")},
      {"GET /stats.json/ HTTP/1.0\r\n\r\n", not_found("/stats.json/")},
      {"GET  HTTP/1.0\r\n\r\n", not_found("")},
      {"GET /a%0D%0ASet-Cookie:%20x=1 HTTP/1.0\r\n\r\n", not_found("/a??Set-Cookie: x=1")},
      {"GET\r\n\r\n", kRejected},
      {"\r\n", kRejected},
      {"GET /x\r\n\r\n", macos() ? kRejected : not_found("/x")},
  };
  // http_exchange opens a new connection for each case, and the final running() check shows that
  // no malformed request ended the server.
  for (const Case& c : cases) EXPECT_EQ(http_exchange(c.request), c.reply) << c.request;
  EXPECT_TRUE(server.running());
}

TEST_P(ServerTest, WatchdogIsPingedByEveryMethodButHead) {
  EXPECT_EQ(http_exchange("HEAD /watchdog HTTP/1.0\r\n\r\n"), kJsonHead);
  EXPECT_EQ(http_exchange("GET /watchdog HTTP/1.0\r\n\r\n"), kJsonHead);
  EXPECT_EQ(http_exchange("POST /watchdog HTTP/1.0\r\n\r\n"), kJsonHead);
  Lines pings = matching(server.out_lines(), {"WD: "});
  // In the Linux build GET and POST each write a "WD: ping" line while HEAD writes none; the macOS
  // build writes no such lines at all.
  EXPECT_EQ(pings, macos() ? Lines{} : (Lines{"WD: ping", "WD: ping"}));
}

TEST_P(ServerTest, UpdateCacheMapReplacesTheNamedMapsOnly) {
  // Only the first chunk= value is applied, because "x:1" never shows up below; '+' decodes to a
  // space ("b+1" becomes "b 1") and %3A to ':'.
  EXPECT_EQ(http_exchange("GET /update-cache-map?chunk=a1:80,a2:80;b+1:80&playlist=p1%3A81&chunk=x:1 "
                          "HTTP/1.0\r\n\r\n"),
            kJsonHead + kOkBody);
  EXPECT_EQ(http_exchange("HEAD /update-cache-map?playlist=p2:82 HTTP/1.0\r\n\r\n"), kJsonHead + kOkBody);
  EXPECT_EQ(http_exchange("GET /update-cache-map?chunk= HTTP/1.0\r\n\r\n"), kJsonHead + kOkBody);
  // Each ';'-separated group of the map gets its own ring with its own alive count, so
  // "a1:80,a2:80;b 1:80" gives rings of 2 and 1; an empty chunk= value sets an empty map and logs
  // no ring.
  EXPECT_EQ(matching(server.out_lines(), {"setting map to: ", "ring: ", "  server: "}),
            (Lines{"setting map to: a1:80,a2:80;b 1:80", "ring: alive servers: 2", "  server: a1:80 alive",
                   "  server: a2:80 alive", "ring: alive servers: 1", "  server: b 1:80 alive",
                   "setting map to: p1:81", "ring: alive servers: 1", "  server: p1:81 alive",
                   "setting map to: p2:82", "ring: alive servers: 1", "  server: p2:82 alive",
                   "setting map to: "}));
}

TEST_P(ServerTest, ProgressLinesOnlyInTheLinuxFlavour) {
  EXPECT_EQ(http_exchange("GET /nowhere HTTP/1.0\r\nHost: h\r\n\r\n"), not_found("/nowhere"));
  ASSERT_TRUE(server.wait_err_line("not found"));
  if (macos()) {
    EXPECT_EQ(server.out_text(), "");
    EXPECT_EQ(server.err_lines(), Lines{"not found"});
    return;
  }
  // Waiting for "after start", the request thread's last traced line, ensures all of its lines are
  // in before they are compared.
  ASSERT_TRUE(server.wait_out_line("after start"));
  // Only the request thread writes these; the accept loop's lines interleave.
  EXPECT_EQ(matching(server.out_lines(), {"do_request_start", "pthread_detach", "Request::start", "Request::parse",
                                          "it's GET", "parse url", "after parse url", "after start"}),
            (Lines{"do_request_start", "pthread_detach", "Request::start", "Request::start 1",
                   "Request::parse_resource", "Request::parse_resource -- readline: GET /nowhere HTTP/1.0",
                   "Request::parse_resource -- split", "it's GET", "parse url", "after parse url",
                   "Request::start 2", "Request::start 3 << /nowhere", "after start"}));
  EXPECT_TRUE(server.wait_out_line("done processing request"));  // the loop may finish after the request
  EXPECT_TRUE(server.has_out_line("loop"));
  EXPECT_TRUE(server.has_out_line("after select"));
}

TEST_P(ServerTest, SilentClientDoesNotHoldUpOthers) {
  // One client sends nothing and the other stops in the middle of a header, yet replies to new
  // connections still arrive, so neither stalled read blocks the server from accepting.
  ScopedFd silent = http_connect();
  ASSERT_TRUE(silent.valid());
  ScopedFd half = http_connect();
  ASSERT_TRUE(half.valid());
  ASSERT_TRUE(send_all(half.get(), "GET /watchdog HTTP/1.0\r\nHost: "));
  EXPECT_EQ(http_exchange("HEAD /stats.json HTTP/1.0\r\n\r\n"), kJsonHead);
  EXPECT_EQ(http_exchange("HEAD /stream HTTP/1.0\r\n\r\n"), kStreamHead);
}

// The client resets the connection while the server waits for its headers; the
// reply then goes to a dead socket. No resource that ignores SIGPIPE has run yet.
TEST_P(ServerTest, ReplyToAResetConnectionDoesNotEndTheServer) {
  {
    ScopedFd gone = http_connect();
    ASSERT_TRUE(gone.valid());
    // The request has no closing blank line, so the server is still reading headers when the
    // connection is reset.
    ASSERT_TRUE(send_all(gone.get(), "GET /nowhere HTTP/1.0\r\n"));
    // SO_LINGER on with a zero timeout makes the close at the end of this block send a reset
    // instead of a normal shutdown.
    linger abort_close{1, 0};
    setsockopt(gone.get(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  }
  // The 404 is still produced after the reset; its write then goes to the dead socket.
  ASSERT_TRUE(server.wait_err_line("not found"));
  if (!macos()) {
    EXPECT_TRUE(server.wait_out_line("after start"));  // the write to the dead socket is behind it
  }
  // A new exchange that succeeds after the write to the dead socket shows that the write did not
  // end the process.
  EXPECT_EQ(http_exchange("HEAD /watchdog HTTP/1.0\r\n\r\n"), kJsonHead);
  EXPECT_TRUE(server.running());
}

// The name generator gives instances names such as Flavours/ServerTest.Name/linux instead of a
// numeric index.
INSTANTIATE_TEST_SUITE_P(Flavours, ServerTest, ::testing::ValuesIn(kFlavours),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Flavours, ServerCommandLineTest, ::testing::ValuesIn(kFlavours),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
