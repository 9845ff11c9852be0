// The real binary with upstreams behind a TLS or IPv6 front of the fake
// origin: a handshake that never completes, a TLS connection cut in the
// middle of a segment, and IPv6 from the player to the origin.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/stream_client.h"
#include "support/fake_upstream.h"
#include "support/hls_fixture.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/test_pki.h"
#include "support/upstream_front.h"

namespace {

class HttpsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    pki = test_pki();
    if (!pki) GTEST_SKIP() << "no test certificates: " << test_pki_error();
  }

  // A VOD of `n` segments on the origin, named by `front`'s URLs; returns its bytes.
  std::string vod(const UpstreamFront& front, int n, size_t size) {
    std::string want;
    std::vector<std::string> urls;
    for (int i = 0; i < n; ++i) {
      FakeUpstream::Reply r;
      r.body = hls_bytes(size + 111 * static_cast<size_t>(i), static_cast<unsigned>(70 + i));
      want += r.body;
      const std::string target = "/v/seg" + std::to_string(i) + ".ts";
      up.set(target, r);
      urls.push_back(front.url(target));
    }
    FakeUpstream::Reply m, v;
    m.body = master_playlist({{500000, front.url("/v.m3u8")}});
    v.body = media_playlist(2, 0, urls, true);
    up.set("/master.m3u8", m);
    up.set("/v.m3u8", v);
    return want;
  }

  std::unique_ptr<UpstreamFront> front(UpstreamFront::Options o) {
    auto f = std::make_unique<UpstreamFront>(up.port(), o);
    EXPECT_TRUE(f->ok()) << f->error();
    return f;
  }

  const TestPki* pki = nullptr;
  FakeUpstream up;
  ServerProcess server{SP_BINARY, {"100000000"}};
};

TEST_F(HttpsE2E, AHandshakeThatNeverCompletesCostsOneAttempt) {
  UpstreamFront::Options o{"127.0.0.1", pki->good.cert, pki->good.key};
  o.stall_handshakes = 1;
  auto tls = front(o);
  const std::string want = vod(*tls, 3, 150000);
  ASSERT_TRUE(server.start()) << server.error();
  const StreamReply r = split_reply(http_exchange(stream_request(tls->url("/master.m3u8")), 20000));
  EXPECT_EQ(r.head, kStreamHead);
  EXPECT_TRUE(r.body == want) << r.body.size() << " bytes of " << want.size();
  EXPECT_TRUE(server.wait_err_line("TLS handshake with 127.0.0.1 failed: timed out"));
  EXPECT_TRUE(server.has_out_line("Trying to reconnect when connecting"));
}

TEST_F(HttpsE2E, ATlsConnectionCutInASegmentIsResumedByteExact) {
  auto tls = front({"127.0.0.1", pki->good.cert, pki->good.key});
  const std::string want = vod(*tls, 3, 400000);
  // The middle segment's first answer ends after 100000 bytes with the connection.
  FakeUpstream::Reply cut;
  cut.body = want.substr(400000, 400111);  // segment 1 follows the 400000 bytes of segment 0
  cut.stall_at_body_byte = 100000;
  cut.close_after_stall = true;
  up.push("/v/seg1.ts", cut);
  ASSERT_TRUE(server.start()) << server.error();
  const StreamReply r = split_reply(http_exchange(stream_request(tls->url("/master.m3u8")), 20000));
  EXPECT_TRUE(r.body == want) << r.body.size() << " bytes of " << want.size();
  const auto range = up.requests_for("/v/seg1.ts");
  ASSERT_EQ(range.size(), 2u);
  EXPECT_NE(range[1].raw.find("\r\nRange: bytes=100000-\r\n"), std::string::npos) << range[1].raw;
  EXPECT_GE(tls->resumed(), 1) << "the new connection resumes the session";
}

TEST_F(HttpsE2E, IPv6FromThePlayerToTheOrigin) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  auto tls = front({"::1", pki->good.cert, pki->good.key});
  auto plain = front({"::1", "", ""});
  const std::string want = vod(*tls, 2, 120000);
  ASSERT_TRUE(server.start()) << server.error();
  // The master comes in clear over IPv6, the rest over TLS over IPv6.
  ScopedFd player = http_connect_address("::1");
  ASSERT_TRUE(player.valid());
  ASSERT_TRUE(send_all(player.get(), stream_request(plain->url("/master.m3u8"))));
  const StreamReply r = split_reply(read_until_close(player.get(), 20000));
  EXPECT_EQ(r.head, kStreamHead);
  EXPECT_TRUE(r.body == want) << r.body.size() << " bytes of " << want.size();
  EXPECT_EQ(up.requests_for("/master.m3u8").at(0).header_lines.at(0),
            "Host: [::1]:" + std::to_string(plain->port()));
  EXPECT_GE(tls->handshakes(), 1);
}

}  // namespace
