// The upstream proxy: its URL, the environment's variables, no_proxy, and the
// request bytes that go to it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "upstream/proxy.h"
#include "upstream/ucurl.h"

namespace {

// Covers scheme case, a missing scheme, surrounding spaces, %-escaped credentials, a doubled @
// before a bracketed IPv6 host, and a user without a password. Both of those last cases still
// yield an authorization value. A lone trailing slash is accepted, but a path is refused. Port 0,
// 65536, non-digits and an empty port are all refused. The case with secret:pw and no host is
// refused with a reason that does not repeat the credentials.
TEST(ProxyUrl, Parsing) {
  struct Case {
    const char* text;
    bool ok;
    std::string host;
    int port;
    std::string authorization;  // or, when refused, why
  } cases[] = {
      {"http://proxy.lan:3128", true, "proxy.lan", 3128, ""},
      {"proxy.lan:3128/", true, "proxy.lan", 3128, ""},
      {"HTTP://proxy.lan", true, "proxy.lan", 80, ""},
      {" http://u:p@10.0.0.1:8080 ", true, "10.0.0.1", 8080, "Basic dTpw"},
      {"http://u%40corp:p%3Aw@@[::1]:8080", true, "::1", 8080, "Basic dUBjb3JwOnA6d0A="},
      {"http://user@[fd00::1]", true, "fd00::1", 80, "Basic dXNlcjo="},
      {"https://proxy.lan:3128", false, "", 0, "only http:// proxies are supported"},
      {"socks5://proxy.lan:1080", false, "", 0, "only http:// proxies are supported"},
      {"http://proxy.lan:0", false, "", 0, "the proxy's port must be a number from 1 to 65535"},
      {"http://proxy.lan:65536", false, "", 0, "the proxy's port must be a number from 1 to 65535"},
      {"http://proxy.lan:31x", false, "", 0, "the proxy's port must be a number from 1 to 65535"},
      {"http://proxy.lan:", false, "", 0, "the proxy's port must be a number from 1 to 65535"},
      {"http://:3128", false, "", 0, "the proxy URL names no host"},
      {"http://secret:pw@:3128", false, "", 0, "the proxy URL names no host"},
      {"http://proxy.lan:3128/path", false, "", 0, "a proxy URL names a host and a port, no path"},
      {"http://[::1:3128", false, "", 0, "bad IPv6 address in the proxy URL"},
      {"http://u:bad%zz@h:1", false, "", 0, "the proxy's credentials hold a bad %-escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ProxyServer p;
    std::string why;
    // ASSERT stops at the first case whose accept or refuse result differs, and prints the
    // parser's reason.
    ASSERT_EQ(parse_proxy_url(c.text, &p, &why), c.ok) << why;
    if (c.ok) {
      EXPECT_EQ(p.host, c.host);
      EXPECT_EQ(p.port, c.port);
      EXPECT_EQ(p.authorization, c.authorization);
    } else {
      // For refused URLs the authorization field holds the expected reason, and it must match word
      // for word.
      EXPECT_EQ(why, c.authorization);
    }
  }
}

// Which proxy each kind of request gets from a given environment.
TEST(ProxyEnvironment, VariablesAndNoProxy) {
  // Each case gives an environment and the complaints expected from it. It also lists, per host,
  // the proxy expected for http and for https, with an empty string meaning the host is reached
  // directly.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> complaints;
    // host -> shown proxy for http and for https ("" = direct)
    std::vector<std::tuple<std::string, std::string, std::string>> routes;
  } cases[] = {
      {"nothing set", {}, {}, {std::make_tuple("a.example", "", "")}},
      {"lower case before upper case, each scheme its own",
       {{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:2"}, {"HTTPS_PROXY", "up6:3"}},
       {},
       {std::make_tuple("a.example", "low:1", "up6:3")}},
      {"an empty lower-case value counts as unset",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://[::1]:3"}},
       {},
       {std::make_tuple("a.example", "", "[::1]:3")}},
      {"a bad value is left out with a line that shows no credentials",
       {{"http_proxy", "https://secret:pw@p:1"}, {"https_proxy", "http://p:2"}},
       {"ignoring http_proxy: only http:// proxies are supported"},
       {std::make_tuple("a.example", "", "p:2")}},
      {"no_proxy: names, suffixes, ports and addresses",
       {{"http_proxy", "p:1"},
        {"https_proxy", "p:2"},
        {"no_proxy", " localhost, .corp.example ,cdn.example:8080,[::1], *.wild.example,10.0.0.1"}},
       {},
       {std::make_tuple("localhost", "", ""), std::make_tuple("LocalHost", "", ""),
        std::make_tuple("corp.example", "", ""), std::make_tuple("a.b.corp.example", "", ""),
        std::make_tuple("xcorp.example", "p:1", "p:2"), std::make_tuple("cdn.example", "", ""),
        std::make_tuple("edge.cdn.example", "", ""), std::make_tuple("::1", "", ""),
        std::make_tuple("wild.example", "", ""), std::make_tuple("10.0.0.1", "", ""),
        std::make_tuple("10.0.0.10", "p:1", "p:2"), std::make_tuple("example", "p:1", "p:2")}},
      {"NO_PROXY when no_proxy is unset; * turns the proxy off",
       {{"http_proxy", "p:1"}, {"NO_PROXY", "*"}},
       {},
       {std::make_tuple("a.example", "", "")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> complaints;
    const ProxySettings s = proxy_from_environment(
        [&](const char* n) {
          // The lookup answers from the case's map and returns nullptr for an absent name, the way
          // getenv does.
          auto it = c.env.find(n);
          return it == c.env.end() ? static_cast<const char*>(nullptr) : it->second.c_str();
        },
        &complaints);
    EXPECT_EQ(complaints, c.complaints);
    for (const auto& r : c.routes) {
      SCOPED_TRACE(std::get<0>(r));
      // The bool selects the https proxy. A null result means the host is reached directly, which
      // is compared against "".
      const ProxyServer* http = proxy_for(s, false, std::get<0>(r));
      const ProxyServer* https = proxy_for(s, true, std::get<0>(r));
      EXPECT_EQ(http ? http->shown() : "", std::get<1>(r));
      EXPECT_EQ(https ? https->shown() : "", std::get<2>(r));
    }
  }
}

// Plain http through a proxy uses the absolute-form target plus Proxy-Authorization. An https URL
// travels inside a tunnel, so its head is the origin's own: origin form, a User-Agent line, and no
// proxy credentials. connect_request puts IPv6 hosts in brackets, both in the target and in Host.
TEST(ProxyRequest, BytesToTheProxy) {
  ProxyServer with_auth;
  with_auth.host = "proxy";
  with_auth.port = 3128;
  with_auth.authorization = "Basic dTpw";
  ProxyServer bare;
  bare.host = "::1";
  bare.port = 3128;
  struct Case {
    const char* name;
    const ProxyServer* proxy;
    std::string url;
    std::string expected;
  } cases[] = {
      {"plain: absolute form and the credentials", &with_auth, "http://origin:8080/live/a.m3u8?t=1",
       "GET http://origin:8080/live/a.m3u8?t=1 HTTP/1.1\r\nHost: origin:8080\r\nConnection: close\r\n"
       "Proxy-Authorization: Basic dTpw\r\n\r\n"},
      {"plain IPv6 origin in brackets, no credentials", &bare, "http://[::1]/x.ts",
       "GET http://[::1]/x.ts HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n"},
      {"inside a tunnel the request is the origin's", &with_auth, "https://origin/x.ts",
       "GET /x.ts HTTP/1.1\r\nHost: origin\r\nConnection: close\r\nUser-Agent: streamproxy/" SP_TEST_VERSION
       "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UCurl u;
    std::string url = c.url;
    u.parse_url(&url);
    u.proxy = c.proxy;
    // false and 0 mean no keep-alive and no offset, hence Connection: close and no Range line in
    // every expected head.
    EXPECT_EQ(u.request_text(false, 0), c.expected);
  }
  EXPECT_EQ(connect_request(with_auth, "origin", 443),
            "CONNECT origin:443 HTTP/1.1\r\nHost: origin:443\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
  EXPECT_EQ(connect_request(bare, "fd00::5", 8443),
            "CONNECT [fd00::5]:8443 HTTP/1.1\r\nHost: [fd00::5]:8443\r\n\r\n");
}

}  // namespace
