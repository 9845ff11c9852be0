// UCurl over TLS and IPv6 against a fake origin behind a relay that
// terminates TLS (or listens on ::1): verification, the handshake's time-out,
// keep-alive and session resumption, resumed segments, scheme-changing
// redirects, IPv6 literals, names and cache servers.
#include <netdb.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "fetch_fixture.h"
#include "observe/metrics.h"
#include "support/hls_fixture.h"
#include "support/test_pki.h"
#include "support/upstream_front.h"
#include "upstream/idle_connections.h"
#include "upstream/tcp_transport.h"
#include "upstream/tls_client.h"

namespace {

using Front = UpstreamFront;

const auto saved_lookup = tcp_lookup;

class UCurlTls : public UCurlFetch {
 protected:
  void SetUp() override {
    pki = test_pki();
    if (!pki) GTEST_SKIP() << "no test certificates: " << test_pki_error();
    tls_sessions_clear();
    idle_connections::clear();
  }

  std::unique_ptr<Front> tls_front(const TestPki::Identity& id,
                                   const std::string& host = "127.0.0.1") {
    auto f = std::make_unique<Front>(up.port(), Front::Options{host, id.cert, id.key});
    EXPECT_TRUE(f->ok()) << f->error();
    return f;
  }

  // An IPv6 front, or null when this machine has no IPv6 loopback.
  std::unique_ptr<Front> v6_front(const TestPki::Identity* id = nullptr) {
    auto f = std::make_unique<Front>(
        up.port(), Front::Options{"::1", id ? id->cert : "", id ? id->key : ""});
    return f->ok() ? std::move(f) : nullptr;
  }

  const TestPki* pki = nullptr;
};

const char* const kNoIPv6 = "no IPv6 loopback (::1) on this machine";

const std::string kUA = "User-Agent: streamproxy/" SP_TEST_VERSION "\r\n";

// A segment as it travels: plain, or AES-128 with kIv.
struct SegmentForm {
  const char* name;
  std::string key;
  std::string body(const std::string& plain) const { return key.empty() ? plain : encrypt(plain, key, kIv); }
};
const SegmentForm kSegmentForms[] = {{"plain", ""}, {"AES-128", kKey}};

TEST_F(UCurlTls, PlaylistAndSegmentsArriveWholeWithOurUserAgent) {
  auto front = tls_front(pki->good);
  const std::string playlist = random_bytes(70000, 1);
  const std::string segment = random_bytes(3 * 1024 * 1024 + 17, 2);
  up.set("/a.m3u8", body_reply(playlist));
  up.set("/s.ts", body_reply(segment));
  up.set("/e.ts", body_reply(encrypt(segment, kKey, kIv)));

  UCurl u;
  std::string out;
  ASSERT_TRUE(u.get(front->url("/a.m3u8"), &out));
  EXPECT_TRUE(out == playlist);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(front->port()) + "\r\n";
  EXPECT_EQ(up.requests()[0].raw,
            "GET /a.m3u8 HTTP/1.1\r\n" + host + "Connection: keep-alive\r\n" + kUA + "\r\n");

  struct Case {
    const char* target;
    std::string key;
  } cases[] = {{"/s.ts", ""}, {"/e.ts", kKey}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    CBuffer cb;
    const int64_t got =
        u.get_stream(front->url(c.target), &cb, false, speed, c.key, nullptr, 0, c.key.empty() ? "" : kIv);
    EXPECT_GT(got, 0);
    EXPECT_TRUE(drain(cb) == segment);
  }
  EXPECT_EQ(front->cleartext_requests(), 0);
}

TEST_F(UCurlTls, PeersThatFailVerificationGetNothingInClearText) {
  struct Case {
    const char* name;
    const TestPki::Identity* id;
    std::string host;  // as the URL names it
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"wrong IP", &pki->wrong_name, "127.0.0.1", "IP address mismatch"},
      {"wrong name", &pki->wrong_name, "localhost", "hostname mismatch"},
      {"unknown CA", &pki->unknown_ca, "127.0.0.1", "unable to get local issuer certificate"},
      {"expired", &pki->expired, "127.0.0.1", "certificate has expired"},
  };
  up.set("/a.m3u8", body_reply("#EXTM3U\n"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto front = tls_front(*c.id);
    cap.clear();
    UCurl u;
    std::string out;
    const std::string url = "https://" + c.host + ":" + std::to_string(front->port()) + "/a.m3u8";
    EXPECT_FALSE(u.get(url, &out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(cap.has_err("TLS handshake with " + c.host + " failed: " + c.reason))
        << ::testing::PrintToString(cap.err());
    EXPECT_EQ(front->handshakes(), 0);
    EXPECT_EQ(front->cleartext_requests(), 0);
    EXPECT_EQ(u.fd, -1);
  }
  EXPECT_TRUE(up.requests().empty());
}

TEST_F(UCurlTls, AHandshakeThatNeverCompletesEndsAtTheConnectTimeout) {
  SilentListener silent;
  ucurl_timeouts.connect_ms = 300;
  UCurl u;
  u.is_https = 1;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(u.do_connect("127.0.0.1", silent.port()));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 3000);
  EXPECT_TRUE(cap.has_err("TLS handshake with 127.0.0.1 failed: timed out"));
  EXPECT_EQ(u.fd, -1);

  // The same client goes on with the next attempt elsewhere.
  auto front = tls_front(pki->good);
  up.set("/a", body_reply("ok"));
  std::string out;
  EXPECT_TRUE(u.get(front->url("/a"), &out));
  EXPECT_EQ(out, "ok");
}

TEST_F(UCurlTls, KeepAliveIsReusedAndANewConnectionResumesTheSession) {
  auto front = tls_front(pki->good);
  const std::string segment = random_bytes(200000, 3);
  up.set("/s.ts", body_reply(segment));
  {
    UCurl u;
    for (int i = 0; i < 2; ++i) {
      CBuffer cb;
      EXPECT_GT(u.get_stream(front->url("/s.ts"), &cb, false, speed, 0), 0);
      EXPECT_TRUE(drain(cb) == segment);
    }
    EXPECT_TRUE(cap.has_out("reusing existing connection"));
    EXPECT_EQ(front->handshakes(), 1);
  }
  idle_connections::clear();  // what the first client kept is not wanted here
  UCurl fresh;
  CBuffer cb;
  EXPECT_GT(fresh.get_stream(front->url("/s.ts"), &cb, true, speed, 0), 0);
  EXPECT_EQ(front->handshakes(), 2);
  EXPECT_EQ(front->resumed(), 1);
  EXPECT_TRUE(cap.has_out("TLS TLSv1.3 with 127.0.0.1, session resumed"))
      << ::testing::PrintToString(cap.out());
}

// A finished HTTPS fetch leaves its connection for the next fetch to the same
// place, whichever client makes it; one the peer has closed meanwhile is not
// used, and plain HTTP keeps nothing.
TEST_F(UCurlTls, FinishedFetchesLeaveTheirConnectionForTheNext) {
  auto front = tls_front(pki->good);
  up.set("/a.m3u8", body_reply("playlist"));
  Reply last = body_reply("key-key-key-key!");
  last.close_after = true;  // and no word of it in the head
  up.set("/k", last);
  std::string out;
  EXPECT_TRUE(UCurl().get(front->url("/a.m3u8"), &out));
  EXPECT_EQ(idle_connections::size(), 1u);
  EXPECT_TRUE(UCurl().get(front->url("/k"), &out));
  EXPECT_TRUE(cap.has_out("reusing kept connection to 127.0.0.1:" + std::to_string(front->port())));
  EXPECT_EQ(front->connections(), 1);
  ASSERT_TRUE(wait_for([&] { return front->open_connections() == 0; }, 10000));

  cap.clear();
  EXPECT_TRUE(UCurl().get(front->url("/a.m3u8"), &out));
  EXPECT_EQ(out, "playlist");
  EXPECT_FALSE(cap.has_out("reusing kept connection to 127.0.0.1:" + std::to_string(front->port())));
  EXPECT_EQ(cap.err(), std::vector<std::string>{}) << "no attempt fails on the closed one";
  EXPECT_EQ(front->connections(), 2);
  EXPECT_EQ(front->resumed(), 1);

  idle_connections::clear();
  EXPECT_TRUE(UCurl().get(up.url("/a.m3u8"), &out));
  EXPECT_EQ(idle_connections::size(), 0u);
  EXPECT_EQ(up.requests().back().raw, request("/a.m3u8", "close"));
}

// A reply that carries more than its length leaves bytes that belong to no
// request of ours: inside OpenSSL (the tail of the body's last record), on the
// socket, or in what came with the head. The next fetch over that connection
// would read them as its answer (here a whole forged response), so it is
// closed instead, whichever way the next fetch comes: another client through
// the kept connections, or the same client's next segment.
TEST_F(UCurlTls, BytesBeyondABodyNeverReachTheNextFetch) {
  const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nEVIL!";
  struct Case {
    const char* name;
    size_t body_size;
    bool tls;
  } cases[] = {{"TLS, extra in the last record", 100000, true},
               {"TLS, extra with the head", 4, true},
               {"plain keep-alive segment", 100000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    idle_connections::clear();
    auto front = tls_front(pki->good);
    const std::string body = random_bytes(c.body_size, 7);
    Reply extra = raw_reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body + forged);
    extra.close_after = false;
    up.set("/a", extra);
    up.set("/b", body_reply("good!"));
    const auto url = [&](const char* t) { return c.tls ? front->url(t) : up.url(t); };
    std::string out;
    if (c.tls) {
      ASSERT_TRUE(UCurl().get(url("/a"), &out));
      EXPECT_TRUE(out == body);
      // Extra bytes read with the head are known at once. Behind a long body
      // they may still be on their way when it ends; then the check on taking
      // the kept connection is the one that sees them.
      if (c.body_size < 100) {
        EXPECT_EQ(idle_connections::size(), 0u);
      }
      ASSERT_TRUE(UCurl().get(url("/b"), &out));
      EXPECT_EQ(out, "good!");
      EXPECT_EQ(front->connections(), 2);
    } else {
      UCurl u;
      CBuffer cb;
      EXPECT_EQ(u.get_stream(url("/a"), &cb, false, speed, 0), static_cast<int64_t>(body.size()));
      EXPECT_TRUE(drain(cb) == body);
      EXPECT_EQ(u.get_stream(url("/b"), &cb, false, speed, 0), 5);
      EXPECT_EQ(drain(cb), "good!");
      EXPECT_FALSE(cap.has_out("reusing existing connection"));
    }
  }
}

// A body that only the close ends cannot tell a cut made on the path from
// its end, unless the close is the peer's own close_notify. Cut so, it is
// asked for again (a segment from where it stopped, byte-exact, plain or
// AES-128); a peer that never sends close_notify still gets its body taken
// on the last attempt, with one line and a count.
TEST_F(UCurlTls, ALengthLessBodyEndedWithoutCloseNotifyIsAskedForAgain) {
  const std::string segment = random_bytes(1024 * 1024 + 5, 8);
  for (const auto& c : kSegmentForms) {
    SCOPED_TRACE(c.name);
    cap.clear();
    Front front(up.port(), Front::Options{"127.0.0.1", pki->good.cert, pki->good.key, 0, 1});
    const std::string body = c.body(segment);
    const std::string target = std::string("/cut-") + c.name;
    Reply cut = interrupted(body, 300000, Cut::Close);
    cut.http10 = true;
    up.push(target, cut);
    Reply rest = body_reply(body);
    rest.http10 = true;
    up.set(target, rest);
    UCurl u;
    CBuffer cb;
    EXPECT_EQ(u.get_stream(front.url(target), &cb, false, speed, c.key, nullptr, 0, kIv),
              static_cast<int64_t>(body.size()));
    EXPECT_TRUE(drain(cb) == segment);
    const auto asked = up.requests_for(target);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].header_lines.at(2), "Range: bytes=300000-");
    EXPECT_TRUE(cap.has_err("TLS peer 127.0.0.1 closed without close_notify after 300000 bytes"))
        << ::testing::PrintToString(cap.err());
    EXPECT_FALSE(cap.has_err("TLS peer 127.0.0.1 closed without close_notify - body taken as complete"));
  }

  cap.clear();
  Front never(up.port(), Front::Options{"127.0.0.1", pki->good.cert, pki->good.key, 0, 1000});
  Reply old = body_reply("#EXTM3U\n");
  old.http10 = true;
  up.set("/p.m3u8", old);
  const uint64_t counted = observe::metrics().tls_closes_without_notify.get();
  std::string out;
  EXPECT_TRUE(UCurl().get(never.url("/p.m3u8"), &out));
  EXPECT_EQ(out, "#EXTM3U\n");
  EXPECT_EQ(up.requests_for("/p.m3u8").size(), static_cast<size_t>(UCURL_UNCONFIRMED_CLOSE_ATTEMPTS));
  EXPECT_EQ(cap.err(), (std::vector<std::string>{
                           "TLS peer 127.0.0.1 closed without close_notify after 8 bytes",
                           "TLS peer 127.0.0.1 closed without close_notify after 8 bytes",
                           "TLS peer 127.0.0.1 closed without close_notify - body taken as complete"}));
  EXPECT_EQ(observe::metrics().tls_closes_without_notify.get(), counted + 1);

  // Bodies with a length are judged by it, close_notify or not.
  cap.clear();
  up.set("/k", body_reply("0123456789abcdef"));
  EXPECT_TRUE(UCurl().get(never.url("/k"), &out));
  EXPECT_EQ(out, "0123456789abcdef");
  EXPECT_EQ(up.requests_for("/k").size(), 1u);
  EXPECT_EQ(cap.err(), std::vector<std::string>{});
}

TEST_F(UCurlTls, ACutSegmentResumesOnANewConnectionByteExact) {
  const std::string segment = random_bytes(1024 * 1024 + 5, 4);
  for (const auto& c : kSegmentForms) {
    SCOPED_TRACE(c.name);
    auto front = tls_front(pki->good);
    const std::string body = c.body(segment);
    const std::string target = std::string("/cut-") + c.name;
    up.push(target, interrupted(body, 300000, Cut::Close));
    up.set(target, body_reply(body));
    UCurl u;
    CBuffer cb;
    EXPECT_EQ(u.get_stream(front->url(target), &cb, false, speed, c.key, nullptr, 0, kIv), -1);
    ASSERT_GT(u.body_position, 0u);
    ASSERT_LT(u.body_position, body.size());
    const int64_t rest =
        u.get_stream(front->url(target), &cb, false, speed, c.key, nullptr, u.body_position, kIv);
    EXPECT_EQ(rest, static_cast<int64_t>(body.size() - 300000));
    EXPECT_TRUE(drain(cb) == segment);
    EXPECT_EQ(front->handshakes(), 2);
    EXPECT_EQ(front->resumed(), 1);
  }
}

TEST_F(UCurlTls, RedirectsCrossBetweenSchemes) {
  auto front = tls_front(pki->good);
  up.set("/secure", body_reply("over tls"));
  up.set("/clear", body_reply("in clear"));
  up.set("/to-https", FakeUpstream::redirect(302, front->url("/secure")));
  up.set("/to-http", FakeUpstream::redirect(301, up.url("/clear")));
  up.set("/relative", FakeUpstream::redirect(307, "/secure"));
  struct Case {
    std::string from;
    std::string to;
    std::string body;
  };
  const std::vector<Case> cases = {
      {up.url("/to-https"), front->url("/secure"), "over tls"},
      {front->url("/to-http"), up.url("/clear"), "in clear"},
      {front->url("/relative"), front->url("/secure"), "over tls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    UCurl u;
    std::string out;
    EXPECT_TRUE(u.get(c.from, &out));
    EXPECT_EQ(out, c.body);
    EXPECT_EQ(u.effective_url, c.to);
  }
  EXPECT_EQ(front->cleartext_requests(), 0);
}

TEST_F(UCurlTls, IPv6LiteralsOverTcpAndTls) {
  auto plain = v6_front();
  if (!plain) GTEST_SKIP() << kNoIPv6;
  auto tls = v6_front(&pki->good);
  ASSERT_TRUE(tls);
  up.set("/a", body_reply("six"));
  for (Front* f : {plain.get(), tls.get()}) {
    SCOPED_TRACE(f->url("/a"));
    UCurl u;
    std::string out;
    EXPECT_TRUE(u.get(f->url("/a"), &out));
    EXPECT_EQ(out, "six");
    EXPECT_EQ(up.requests().back().header_lines.at(0), "Host: [::1]:" + std::to_string(f->port()));
  }
}

TEST_F(UCurlTls, IPv6CacheServers) {
  auto front = v6_front();
  if (!front) GTEST_SKIP() << kNoIPv6;
  up.set("/ch/1/s.ts", body_reply("segment"));
  ScopedCacheMaps maps;
  maps.segments.setCacheMapString("[::1]:" + std::to_string(front->port()));
  UCurl u;
  std::string out;
  EXPECT_TRUE(u.get("http://@/ch/1/s.ts", &out));
  EXPECT_EQ(out, "segment");

}

// Stands in for the resolver: names of one or both families, in a given order.
bool fake_lookup(const std::string& host, std::vector<sockaddr_storage>* out) {
  std::vector<std::string> order;
  if (host == "both.test") order = {"127.0.0.1", "::1"};
  if (host == "six.test") order = {"::1"};
  for (const std::string& a : order) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(a.c_str(), nullptr, &hints, &res) != 0) return false;
    sockaddr_storage s{};
    memcpy(&s, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    out->push_back(s);
  }
  return !out->empty();
}

TEST_F(UCurlTls, NamesOfBothFamiliesAreTriedInTheResolversOrder) {
  auto front = v6_front();
  if (!front) GTEST_SKIP() << kNoIPv6;
  up.set("/a", body_reply("found"));
  tcp_lookup = fake_lookup;
  struct Case {
    std::string host;
    bool falls_back;
  } cases[] = {{"both.test", true}, {"six.test", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    cap.clear();
    UCurl u;
    std::string out;
    // Nothing listens on the front's port over IPv4, so the first address is refused.
    EXPECT_TRUE(u.get("http://" + c.host + ":" + std::to_string(front->port()) + "/a", &out));
    EXPECT_EQ(out, "found");
    EXPECT_EQ(cap.has_out("trying next address of " + c.host + ": ::1"), c.falls_back);
    EXPECT_TRUE(cap.has_out(c.host + (c.falls_back ? " resolved to 127.0.0.1" : " resolved to ::1")));
  }
  tcp_lookup = saved_lookup;
}

}  // namespace
