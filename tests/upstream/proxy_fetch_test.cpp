// The client on the wire beside the origin: requests through a proxy, the
// proxy's refusals, cookies across a redirect, and connecting to a name whose
// IPv6 address drops packets.
#include <netdb.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "fetch_fixture.h"
#include "support/black_hole.h"
#include "support/proxy_relay.h"
#include "support/upstream_front.h"
#include "upstream/cookie_jar.h"
#include "upstream/happy_eyeballs.h"
#include "upstream/idle_connections.h"
#include "upstream/proxy.h"
#include "upstream/tcp_transport.h"
#include "upstream/ucurl_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Converts the time since t into whole milliseconds on the steady clock, so wall-clock changes
// cannot skew it. The timing tests compare this figure with the connect limit and the attempt
// delay.
long ms_since(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The process's proxy settings for one test; none unless the test sets them.
struct ScopedProxy {
  // Saves the global upstream_proxy and replaces it with empty settings, so every test starts with
  // no proxy whatever an earlier one set.
  ScopedProxy() : saved(upstream_proxy) { upstream_proxy = ProxySettings(); }
  ~ScopedProxy() {
    upstream_proxy = saved;
    // Restoring the settings alone is not enough: idle_connections is emptied as well, so nothing
    // kept from this test's fetches carries into the next test.
    idle_connections::clear();
  }
  ProxySettings saved;
};

// A URL that the parser refuses fails the test with the parser's own reason. The ProxyServer is
// returned either way, holding whatever the parser left in it.
ProxyServer proxy_at(const std::string& url) {
  ProxyServer p;
  std::string why;
  EXPECT_TRUE(parse_proxy_url(url, &p, &why)) << why;
  return p;
}

// Checks whether any line contains part as a plain substring. The tests use it to show that
// credentials appear in no log line, neither as given nor in their encoded form.
bool any_line_holds(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// The relay forwards only when Proxy-Authorization equals required_authorization exactly. The
// fetch therefore succeeds only if the credentials given in the proxy URL are turned into exactly
// that header value.
TEST(ProxyFetch, PlainRequestsGoInAbsoluteFormWithTheCredentials) {
  LogCapture cap;
  ScopedProxy scoped;
  FakeUpstream up;
  up.set("/live/a.m3u8?t=1", body_reply("#EXTM3U\n"));
  ProxyRelay::Options o;
  // Maps the host:port that the relay is asked for onto the fake upstream's port. origin.test:80
  // thus reaches the loopback server without any name lookup.
  o.routes["origin.test:80"] = up.port();
  o.required_authorization = "Basic dTpwdw==";
  ProxyRelay relay(o);
  ASSERT_TRUE(relay.ok());
  upstream_proxy.http = proxy_at(relay.url("u:pw"));
  UCurl u;
  std::string out;
  // origin.test has no address: only the proxy can reach it.
  ASSERT_TRUE(u.get("http://origin.test/live/a.m3u8?t=1", &out));
  EXPECT_EQ(out, "#EXTM3U\n");
  ASSERT_EQ(relay.heads().size(), 1u);
  EXPECT_EQ(relay.heads()[0],
            "GET http://origin.test/live/a.m3u8?t=1 HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n"
            "Proxy-Authorization: Basic dTpwdw==\r\n\r\n");
  // The origin's copy of the request is in origin form and carries no Proxy-Authorization. Only
  // the hop to the relay sees the credentials.
  ASSERT_EQ(up.requests().size(), 1u);
  EXPECT_EQ(up.requests()[0].raw,
            "GET /live/a.m3u8?t=1 HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(cap.has_out("to origin.test:80 via proxy 127.0.0.1:" + std::to_string(relay.port())));
  // Both log streams are checked, for the encoded header value and for the raw user:password text.
  for (const auto& lines : {cap.out(), cap.err()}) {
    EXPECT_FALSE(any_line_holds(lines, "dTpwdw"));
    EXPECT_FALSE(any_line_holds(lines, "u:pw"));
  }
  // no_proxy sends it straight, where the name does not resolve.
  parse_no_proxy("example.org,.test", &upstream_proxy);
  cap.clear();
  ShortUCurlWaits waits(500, 1);
  EXPECT_FALSE(u.get("http://origin.test/live/a.m3u8?t=1", &out));
  EXPECT_TRUE(cap.has_err("Failed to resolve hostname: origin.test"));
  EXPECT_EQ(relay.heads().size(), 1u);
}

// Each case makes the CONNECT fail in its own way. The client must log exactly one line per
// CONNECT the relay received, make at least six attempts, and log no TLS line, because no tunnel
// ever opened.
TEST(ProxyFetch, ARefusedTunnelIsOneLinePerAttempt) {
  LogCapture cap;
  ScopedProxy scoped;
  ShortUCurlWaits waits(500, 1);
  struct Case {
    const char* name;
    std::string reply;  // empty: the relay asks for credentials that are not given
    std::string line_tail;
  } cases[] = {
      {"forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {"credentials wanted", "", "HTTP/1.1 407 Proxy Authentication Required"},
      {"not HTTP at all", "SSH-2.0-relay\r\n\r\n", "SSH-2.0-relay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyRelay::Options o;
    o.connect_reply = c.reply;
    // An empty reply lets the relay answer through its own credential check. It demands "Basic x",
    // while relay.url() supplies no credentials, so the relay answers 407.
    if (c.reply.empty()) o.required_authorization = "Basic x";
    ProxyRelay relay(o);
    ASSERT_TRUE(relay.ok());
    upstream_proxy.https = proxy_at(relay.url());
    cap.clear();
    UCurl u;
    std::string out;
    EXPECT_FALSE(u.get("https://origin.test/live/a.m3u8", &out));
    const std::string line = "proxy 127.0.0.1:" + std::to_string(relay.port()) +
                             " refused CONNECT to origin.test:443: " + c.line_tail;
    // The expected number of lines is taken from the relay's count of CONNECTs rather than fixed,
    // so it matches however many attempts the retry logic made.
    const size_t attempts = relay.heads().size();
    EXPECT_GE(attempts, 6u);
    EXPECT_EQ(cap.count_err(line), attempts);
    // The proxy URL carries no credentials here, so the CONNECT head holds only the request line
    // and the Host line.
    EXPECT_EQ(relay.heads()[0], "CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n\r\n");
    EXPECT_FALSE(any_line_holds(cap.err(), "TLS"));
  }
}

// The relay's 200 is followed at once by more bytes, before any TLS handshake. The client must
// fail the attempt rather than treat those bytes as the start of the tunnel.
TEST(ProxyFetch, BytesAfterTheTunnelReplyFailTheAttempt) {
  LogCapture cap;
  ScopedProxy scoped;
  ShortUCurlWaits waits(500, 1);
  ProxyRelay::Options o;
  o.connect_reply = "HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK\r\n";
  ProxyRelay relay(o);
  ASSERT_TRUE(relay.ok());
  upstream_proxy.https = proxy_at(relay.url());
  UCurl u;
  std::string out;
  EXPECT_FALSE(u.get("https://origin.test/a", &out));
  EXPECT_GE(cap.count_err("proxy 127.0.0.1:" + std::to_string(relay.port()) +
                          " sent bytes after its CONNECT reply for origin.test:443"),
            1u);
}

// /portal redirects, so three fetches make four requests. portal=p1 has Path=/ and goes with every
// later request. sid=s1 was set on /live/master.m3u8 with no Path, so it applies only under /live.
// sec is Secure and is never sent over plain http. On /live/seg1.ts the cookie with the longer
// path, sid, comes before portal.
TEST(Cookies, SetAcrossARedirectAndSentWhereTheyApply) {
  FakeUpstream up;
  Reply moved;
  moved.status = 302;
  moved.reason = "Found";
  moved.headers = {{"Location", "/live/master.m3u8"}, {"Set-Cookie", "portal=p1; Path=/"}};
  up.set("/portal", moved);
  Reply master = body_reply("#EXTM3U\n");
  master.headers = {{"Set-Cookie", "sid=s1"}, {"Set-Cookie", "sec=x; Secure; Path=/"}};
  up.set("/live/master.m3u8", master);
  up.set("/live/seg1.ts", body_reply("seg"));
  up.set("/other/x", body_reply("x"));
  auto jar = std::make_shared<CookieJar>();
  for (const char* target : {"/portal", "/live/seg1.ts", "/other/x"}) {
    UCurl u;
    u.cookies = jar;
    std::string out;
    EXPECT_TRUE(u.get(up.url(target), &out)) << target;
  }
  const auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 4u);
  const std::string host = "127.0.0.1:" + std::to_string(up.port());
  EXPECT_EQ(reqs[0].raw, "GET /portal HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reqs[1].raw, "GET /live/master.m3u8 HTTP/1.1\r\nHost: " + host +
                             "\r\nConnection: close\r\nCookie: portal=p1\r\n\r\n");
  EXPECT_EQ(reqs[2].raw, "GET /live/seg1.ts HTTP/1.1\r\nHost: " + host +
                             "\r\nConnection: close\r\nCookie: sid=s1; portal=p1\r\n\r\n");
  EXPECT_EQ(reqs[3].raw, "GET /other/x HTTP/1.1\r\nHost: " + host +
                             "\r\nConnection: close\r\nCookie: portal=p1\r\n\r\n");
}

// Stands in for the resolver: dual.test has ::1 first, then 127.0.0.1.
bool dual_lookup(const std::string& host, std::vector<sockaddr_storage>* out) {
  // Only dual.test resolves through this lookup; any other name returns false.
  if (host != "dual.test") return false;
  for (const char* a : {"::1", "127.0.0.1"}) {
    addrinfo hints{};
    // AI_NUMERICHOST makes getaddrinfo parse the literal address without any name lookup.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(a, nullptr, &hints, &res) != 0) return false;
    sockaddr_storage s{};
    // Copies the first result into a sockaddr_storage. Because ::1 is pushed first, the IPv6
    // address is the one tried first.
    memcpy(&s, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    out->push_back(s);
  }
  return true;
}

// Installs dual_lookup as tcp_lookup. It also calls happy_eyeballs::forget_all both on entry and
// on exit, so a family preference learnt in one test is not carried into another.
struct ScopedLookup {
  ScopedLookup() : saved(tcp_lookup) {
    tcp_lookup = dual_lookup;
    happy_eyeballs::forget_all();
  }
  ~ScopedLookup() {
    tcp_lookup = saved;
    happy_eyeballs::forget_all();
  }
  decltype(tcp_lookup) saved;
};

TEST(HappyEyeballsConnect, ADroppingIPv6AddressCostsOneDelayOnce) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  FakeUpstream up;
  up.set("/a", body_reply("found"));
  BlackHole six(AF_INET6, up.port());
  // The black hole has to bind the upstream's port on ::1. If that port is taken there, the test
  // cannot run.
  if (!six.ok()) GTEST_SKIP() << "port " << up.port() << " of ::1 is taken";
  ScopedLookup lookup;
  LogCapture cap;
  const std::string url = "http://dual.test:" + std::to_string(up.port()) + "/a";
  std::vector<long> took;
  for (int i = 0; i < 3; ++i) {
    UCurl u;
    std::string out;
    const auto t0 = Clock::now();
    EXPECT_TRUE(u.get(url, &out));
    took.push_back(ms_since(t0));
    EXPECT_EQ(out, "found");
  }
  // The first connection waits the delay once, then 127.0.0.1 wins; the
  // others start with IPv4 and never touch ::1 again.
  EXPECT_EQ(cap.count_out("trying next address of dual.test: 127.0.0.1"), 1u);
  EXPECT_GE(took[0], happy_eyeballs::kAttemptDelayMs);
  EXPECT_TRUE(cap.err().empty());
  std::printf("dual.test with a dropping ::1: %ld ms, then %ld ms and %ld ms\n", took[0], took[1], took[2]);
}

// Both families drop packets on the same port number, so neither connect attempt ever completes.
TEST(HappyEyeballsConnect, AllAddressesSilentEndWithinTheConnectLimit) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  BlackHole four;
  ASSERT_TRUE(four.ok());
  BlackHole six(AF_INET6, four.port());
  if (!six.ok()) GTEST_SKIP() << "port " << four.port() << " of ::1 is taken";
  ScopedLookup lookup;
  ShortUCurlWaits waits(500);
  LogCapture cap;
  UCurl u;
  const auto t0 = Clock::now();
  EXPECT_FALSE(u.do_connect("dual.test", four.port()));
  const long took = ms_since(t0);
  // Both attempts ran side by side: one limit, not one each.
  EXPECT_GE(took, ucurl_timeouts.connect_ms.load());
  EXPECT_LT(took, 2 * ucurl_timeouts.connect_ms.load());
  EXPECT_EQ(cap.err(), std::vector<std::string>{"ERR: connect timeout"});
  // One EINPROGRESS line per address: each of the two addresses was actually dialled.
  EXPECT_EQ(cap.count_out("EINPROGRESS in connect() - selecting"), 2u);
  // After both attempts time out, preferred_family reports 0 for dual.test.
  EXPECT_EQ(happy_eyeballs::preferred_family("dual.test", now_ms()), 0);
}

}  // namespace
