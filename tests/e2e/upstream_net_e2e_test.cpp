// The real binary against nginx where the network is not plain: a portal
// whose segments need the cookie its master sets, an origin reachable only
// through a proxy (plain and HTTPS, by option and by environment), and a
// name whose IPv6 address drops packets.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "e2e/realworld_support.h"
#include "support/black_hole.h"
#include "support/hls_fixture.h"
#include "support/proxy_relay.h"
#include "support/test_pki.h"
#include "support/upstream_front.h"

namespace {

using namespace realworld;

constexpr int kSegments = 6;  // of 2 s: a 12-s VOD

// The proxy variables of the environment the tests and the servers they
// start would otherwise inherit.
void clear_proxy_environment() {
  for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
    unsetenv(n);
}

class UpstreamNetE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_proxy_environment();
    if (!NginxServer::available())
      GTEST_SKIP() << "nginx is not installed (" << NginxServer::kBinary << ")";
    ASSERT_FALSE(dir.path.empty());
  }

  // A VOD under /vod/ with relative URIs; returns its bytes.
  std::string write_vod() {
    fs::create_directories(dir.path + "/www/vod/seg");
    std::string want;
    std::vector<std::string> names;
    for (int i = 0; i < kSegments; ++i) {
      const std::string bytes = hls_bytes(40000 + 1000 * static_cast<size_t>(i), static_cast<unsigned>(i + 5));
      names.push_back("seg/" + std::to_string(i) + ".ts");
      write_file(dir.path + "/www/vod/" + names.back(), bytes);
      want += bytes;
    }
    write_file(dir.path + "/www/vod/master.m3u8", master_playlist({{800000, "v.m3u8"}}));
    write_file(dir.path + "/www/vod/v.m3u8", media_playlist(2, 0, names, true));
    return want;
  }

  TempDir dir;
  NginxServer web{dir.path};
};

TEST_F(UpstreamNetE2E, ACookieSetOnTheMasterOpensTheSegments) {
  const std::string want = write_vod();
  web.add_server_config(
      "location = /vod/master.m3u8 { add_header Set-Cookie \"sid=s3cr3t; Path=/vod\"; }\n"
      "location /vod/seg/ { if ($cookie_sid != \"s3cr3t\") { return 403; } }");
  ASSERT_TRUE(web.start()) << web.error();
  // Without the cookie the portal refuses a segment.
  const ProcessResult direct = ServerProcess::run(
      "/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", web.url("/vod/seg/0.ts")});
  ASSERT_EQ(direct.out, "403");
  ServerProcess server(SP_BINARY, {"100000000"});
  const Timed t = play(server, web.url("/vod/master.m3u8"));
  ASSERT_EQ(server.error(), "");
  const StreamReply r = split_reply(t.reply);
  EXPECT_EQ(r.head, kStreamHead);
  EXPECT_TRUE(r.body == want) << r.body.size() << " bytes of " << want.size();
  for (const std::string& line : server.err_lines()) EXPECT_EQ(line.find("403"), std::string::npos) << line;
}

// An origin only the relay reaches: the URLs name localhost on ports where
// nothing listens, and the relay routes those to nginx.
class ProxiedE2E : public UpstreamNetE2E {
 protected:
  void SetUp() override {
    UpstreamNetE2E::SetUp();
    if (IsSkipped()) return;
    pki = test_pki();
    if (!pki) GTEST_SKIP() << "no test certificates: " << test_pki_error();
    want = write_vod();
    web.use_tls(pki->good.cert, pki->good.key);
    ASSERT_TRUE(web.start()) << web.error();
    ASSERT_TRUE(plain_hole.ok() && tls_hole.ok());
    ProxyRelay::Options o;
    o.routes[place(plain_hole)] = web.port();
    o.routes[place(tls_hole)] = web.https_port();
    o.required_authorization = "Basic dXNlcjpwQHNz";  // user:p@ss
    relay.reset(new ProxyRelay(o));
    ASSERT_TRUE(relay->ok());
  }

  static std::string place(const BlackHole& h) { return "localhost:" + std::to_string(h.port()); }

  // Both schemes through one server; each stream byte-exact.
  void play_both(ServerProcess& server) {
    ASSERT_TRUE(server.start()) << server.error();
    for (const BlackHole* h : {&plain_hole, &tls_hole}) {
      const std::string scheme = h == &plain_hole ? "http://" : "https://";
      SCOPED_TRACE(scheme);
      const Timed t = timed_exchange(stream_request(scheme + place(*h) + "/vod/master.m3u8"), 60000);
      const StreamReply r = split_reply(t.reply);
      EXPECT_EQ(r.head, kStreamHead);
      EXPECT_TRUE(r.body == want) << r.body.size() << " bytes of " << want.size();
    }
    server.stop();
    const std::vector<std::string> heads = relay->heads();
    ASSERT_FALSE(heads.empty());
    EXPECT_EQ(heads[0], "GET http://" + place(plain_hole) + "/vod/master.m3u8 HTTP/1.1\r\nHost: " +
                            place(plain_hole) + "\r\nConnection: close\r\nProxy-Authorization: Basic " +
                            "dXNlcjpwQHNz\r\n\r\n");
    size_t tunnels = 0;
    for (const std::string& h : heads)
      tunnels += h == "CONNECT " + place(tls_hole) + " HTTP/1.1\r\nHost: " + place(tls_hole) +
                          "\r\nProxy-Authorization: Basic dXNlcjpwQHNz\r\n\r\n";
    EXPECT_GE(tunnels, 1u);
    for (const std::string& text : {server.out_text(), server.err_text()}) {
      EXPECT_EQ(text.find("dXNlcjpwQHNz"), std::string::npos);
      EXPECT_EQ(text.find("p@ss"), std::string::npos);
      EXPECT_EQ(text.find("p%40ss"), std::string::npos);
    }
  }

  const TestPki* pki = nullptr;
  std::string want;
  // Nothing answers on these ports: the origin's place, as the URLs name it.
  BlackHole plain_hole, tls_hole;
  std::unique_ptr<ProxyRelay> relay;
};

TEST_F(ProxiedE2E, ThroughTheProxyOption) {
  ServerProcess server(SP_BINARY, {"--proxy", relay->url("user:p%40ss"), "100000000"});
  play_both(server);
  EXPECT_TRUE(server.has_out_line("upstream proxy for https: 127.0.0.1:" + std::to_string(relay->port())));
}

TEST_F(ProxiedE2E, ThroughTheEnvironmentsProxies) {
  ServerProcess server(SP_BINARY, {"100000000"});
  server.set_env("HTTP_PROXY", relay->url("user:p%40ss"));
  server.set_env("https_proxy", relay->url("user:p%40ss"));
  server.set_env("no_proxy", "example.org");
  play_both(server);
  EXPECT_TRUE(server.has_out_line("upstream proxy for http: 127.0.0.1:" + std::to_string(relay->port())));
}

// The binary with a /etc/hosts of its own, made in a mount namespace, where
// dual.test has ::1 first and 127.0.0.1 second.
TEST_F(UpstreamNetE2E, ADualStackNameWhoseIPv6DropsPlaysWithOneDelay) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  const std::string want = write_vod();
  ASSERT_TRUE(web.start()) << web.error();
  BlackHole six(AF_INET6, web.port());
  if (!six.ok()) GTEST_SKIP() << "port " << web.port() << " of ::1 is taken";
  const std::string hosts = dir.path + "/hosts";
  write_file(hosts, "::1 dual.test\n127.0.0.1 dual.test\n");
  const std::string mount = "mount --bind " + hosts + " /etc/hosts";
  const ProcessResult probe =
      ServerProcess::run("/usr/bin/unshare", {"-m", "sh", "-c", mount + " && getent ahosts dual.test"});
  if (!probe.exited || probe.status != 0 || probe.out.find("::1") == std::string::npos ||
      probe.out.find("127.0.0.1") == std::string::npos)
    GTEST_SKIP() << "ADualStackNameWhoseIPv6DropsPlaysWithOneDelay: cannot make a mount namespace with "
                    "its own /etc/hosts: "
                 << probe.err << probe.out;
  ASSERT_LT(probe.out.find("::1"), probe.out.find("127.0.0.1")) << probe.out;

  ServerProcess server("/usr/bin/unshare",
                       {"-m", "sh", "-c", mount + " && exec " + SP_TEST_EMULATOR + " " + SP_BINARY + " 100000000"});
  const Timed t = play(server, "http://dual.test:" + std::to_string(web.port()) + "/vod/master.m3u8");
  ASSERT_EQ(server.error(), "");
  const StreamReply r = split_reply(t.reply);
  EXPECT_TRUE(r.body == want) << r.body.size() << " bytes of " << want.size();
  // One connection paid the delay; every later one started with IPv4.
  size_t fallbacks = 0;
  for (const std::string& line : server.out_lines())
    fallbacks += line == "trying next address of dual.test: 127.0.0.1";
  EXPECT_EQ(fallbacks, 1u);
  EXPECT_FALSE(server.has_err_line("ERR: connect timeout"));
  std::printf("12-s VOD from dual.test with a dropping ::1: first byte %.0f ms, all %.0f ms\n",
              t.first_body_ms, t.total_ms);
}

}  // namespace
