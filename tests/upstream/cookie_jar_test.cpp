// The cookie jar of a stream: which Set-Cookie values are kept, which cookies
// go with which request, expiry, the bounds, and the merge with Cookie headers
// given by the operator or the player.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "upstream/cookie_jar.h"

namespace {

constexpr int64_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC

// A Set-Cookie value and the request it came with: the scheme decides whether Secure is allowed,
// and the target gives the default path.
struct SetCookie {
  std::string value;
  bool https;
  std::string host;
  std::string target;
};

// A later request and the Cookie value the jar must build for it, empty when no cookie applies.
struct Ask {
  bool https;
  std::string host;
  std::string target;
  std::string expected;
};

struct JarCase {
  const char* name;
  std::vector<SetCookie> set;
  std::vector<Ask> asks;
  std::vector<std::string> err;  // every line on standard error, in order
};

// Each case starts from an empty jar, stores its Set-Cookie values in order, then asks. For the
// default path, the target /live/hd/master.m3u8?t=9 gives /live/hd, which matches /live/hd and
// /live/hd/x.ts but not /live/hdr or /live/sd. Host matching ignores case, and a host-only cookie
// does not reach subdomains. A Domain attribute is matched without its leading dot and without
// regard to case. It reaches that name and names ending in a dot plus it, so badexample.com gets
// nothing.
TEST(CookieJar, WhatIsKeptAndWhereItGoes) {
  // Expiry trace: a goes because of a past Expires, and b because of Max-Age=0. c goes because of
  // Max-Age=-1 despite a later Expires. d stays because Max-Age=60 overrides its past Expires. e
  // stays as a session cookie because an unreadable Max-Age is dropped. Names and values are
  // trimmed at both ends but keep inner spaces. The size bound counts the name, the equals sign
  // and the value: big= plus 4092 bytes is 4096 and kept, while one byte more is refused. Cookies
  // are sent longer Path first, then in the order stored, and a replaced cookie keeps its slot.
  const std::vector<JarCase> cases = {
      {"host-only, default path of the request",
       {{"s=1", false, "a.example.com", "/live/hd/master.m3u8?t=9"}},
       {{false, "a.example.com", "/live/hd/x.ts", "s=1"},
        {false, "a.example.com", "/live/hd", "s=1"},
        {false, "A.Example.COM", "/live/hd/x.ts", "s=1"},
        {false, "b.a.example.com", "/live/hd/x.ts", ""},
        {false, "a.example.com", "/live/sd/x.ts", ""},
        {false, "a.example.com", "/live/hdr/x.ts", ""},
        {true, "a.example.com", "/live/hd/x.ts", "s=1"}},
       {}},
      {"a request at the root has the root as default path",
       {{"s=1", false, "h", "/master.m3u8"}, {"t=2", false, "h", "/"}},
       {{false, "h", "/any/where.ts", "s=1; t=2"}},
       {}},
      {"domain cookie reaches the domain and its subdomains only",
       {{"d=1; Domain=.Example.com; Path=/", false, "cdn.example.com", "/m.m3u8"}},
       {{false, "example.com", "/x", "d=1"},
        {false, "edge.cdn.example.com", "/x", "d=1"},
        {false, "badexample.com", "/x", ""},
        {false, "example.org", "/x", ""}},
       {}},
      {"domains the host does not belong to are refused",
       {{"a=1; Domain=other.com", false, "example.com", "/"},
        {"b=1; Domain=com", false, "example.com", "/"},
        {"c=1; Domain=0.0.1", false, "127.0.0.1", "/"}},
       {{false, "example.com", "/", ""}, {false, "other.com", "/", ""}},
       {"cookie a for domain other.com from example.com - ignored",
        "cookie b for domain com from example.com - ignored",
        "cookie c for domain 0.0.1 from 127.0.0.1 - ignored"}},
      {"an address matches only itself",
       {{"ip=1; Domain=127.0.0.1", false, "127.0.0.1", "/"}, {"v6=1", false, "::1", "/"}},
       {{false, "127.0.0.1", "/a", "ip=1"}, {false, "127.0.0.2", "/a", ""}, {false, "::1", "/", "v6=1"}},
       {}},
      {"secure cookies only over HTTPS, both ways",
       {{"sec=1; Secure", false, "h", "/"}, {"sec=2; secure; Path=/", true, "h", "/"}},
       {{true, "h", "/a", "sec=2"}, {false, "h", "/a", ""}},
       {"secure cookie sec from http://h - ignored"}},
      {"longer paths first, then the older",
       {{"root=1; Path=/", false, "h", "/"},
        {"deep=1; Path=/live/hd", false, "h", "/"},
        {"mid=1; Path=/live/", false, "h", "/"},
        {"root2=1; Path=/", false, "h", "/"}},
       {{false, "h", "/live/hd/1.ts", "deep=1; mid=1; root=1; root2=1"},
        {false, "h", "/live", "root=1; root2=1"}},
       {}},
      {"a replaced cookie keeps its place",
       {{"a=1; Path=/", false, "h", "/"}, {"b=1; Path=/", false, "h", "/"}, {"a=2; Path=/", false, "h", "/"}},
       {{false, "h", "/", "a=2; b=1"}},
       {}},
      {"the same name under another path is another cookie",
       {{"a=1; Path=/", false, "h", "/"}, {"a=2; Path=/live", false, "h", "/"}},
       {{false, "h", "/live/x", "a=2; a=1"}, {false, "h", "/x", "a=1"}},
       {}},
      {"expiry in the past, Max-Age 0 or below delete; Max-Age beats Expires",
       {{"a=1; Path=/", false, "h", "/"},
        {"b=1; Path=/", false, "h", "/"},
        {"c=1; Path=/", false, "h", "/"},
        {"a=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT", false, "h", "/"},
        {"b=; Path=/; Max-Age=0", false, "h", "/"},
        {"c=2; Path=/; Max-Age=-1; Expires=Wed, 01 Jan 2031 00:00:00 GMT", false, "h", "/"},
        {"d=1; Path=/; Max-Age=60; Expires=Thu, 01 Jan 1970 00:00:01 GMT", false, "h", "/"},
        {"e=1; Path=/; Max-Age=junk", false, "h", "/"}},
       {{false, "h", "/", "d=1; e=1"}},
       {}},
      {"malformed pairs are dropped",
       {{"novalue", false, "h", "/"}, {"=v", false, "h", "/"}, {"a=b\rX-Evil: 1", false, "h", "/"},
        {"  spaced  =  v w  ; Path=/", false, "h", "/"}},
       {{false, "h", "/", "spaced=v w"}},
       {"malformed cookie from h - ignored", "malformed cookie from h - ignored"}},
      {"more than 4 KiB is refused",
       {{"big=" + std::string(4092, 'x'), false, "h", "/"}, {"big=" + std::string(4093, 'x'), false, "h", "/"}},
       {{false, "h", "/", "big=" + std::string(4092, 'x')}},
       {"cookie from h larger than 4096 bytes - ignored"}},
  };
  for (const JarCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture cap;
    // A fixed clock makes every Max-Age and Expires comparison repeatable.
    CookieJar jar([] { return kNow; });
    for (const SetCookie& s : c.set) jar.take(s.value, s.https, s.host, s.target);
    for (const Ask& a : c.asks)
      EXPECT_EQ(jar.header_value(a.https, a.host, a.target), a.expected) << a.host << a.target;
    // The log is compared whole and in order, so a refusal that logs nothing, logs twice or logs
    // different text fails the case.
    EXPECT_EQ(cap.err(), c.err);
  }
}

TEST(CookieJar, CookiesExpireWithTheClock) {
  int64_t now = kNow;
  CookieJar jar([&now] { return now; });
  // Max-Age=10 ends the cookie at kNow + 10, and at that very second it is already gone: expiry
  // counts as reached when the clock equals it.
  jar.take("short=1; Max-Age=10", false, "h", "/");
  // This Expires lies 40 seconds after kNow, which the check at kNow + 40 relies on.
  jar.take("dated=1; Expires=Tue, 14 Nov 2023 22:14:00 GMT", false, "h", "/");
  jar.take("session=1", false, "h", "/");
  // All three share the root path, so they are sent in the order stored.
  EXPECT_EQ(jar.header_value(false, "h", "/"), "short=1; dated=1; session=1");
  now += 10;
  EXPECT_EQ(jar.header_value(false, "h", "/"), "dated=1; session=1");
  now = kNow + 40;
  EXPECT_EQ(jar.header_value(false, "h", "/"), "session=1");
  // Expired cookies are removed from the jar, not just left out of the header.
  EXPECT_EQ(jar.size(), 1u);
}

TEST(CookieJar, AFullJarDropsTheOldest) {
  LogCapture cap;
  CookieJar jar([] { return kNow; });
  // Fills the jar to exactly kMaxCookies; reaching the bound logs nothing.
  for (size_t i = 0; i < CookieJar::kMaxCookies; ++i)
    jar.take("c" + std::to_string(i) + "=1; Path=/", false, "h", "/");
  EXPECT_TRUE(cap.err().empty());
  // Replacing the oldest keeps its age: it is still the first to go.
  jar.take("c0=2; Path=/", false, "h", "/");
  // Each store past the bound drops the cookie stored earliest: new drops c0, since replacing it
  // kept its age, and newer drops c1.
  jar.take("new=1; Path=/", false, "h", "/");
  jar.take("newer=1; Path=/", false, "h", "/");
  EXPECT_EQ(jar.size(), CookieJar::kMaxCookies);
  EXPECT_EQ(cap.err(), (std::vector<std::string>{"cookie jar full (50) - dropped the oldest: c0",
                                                 "cookie jar full (50) - dropped the oldest: c1"}));
  const std::string sent = jar.header_value(false, "h", "/");
  EXPECT_EQ(sent.find("c0="), std::string::npos);
  EXPECT_EQ(sent.find("c1="), std::string::npos);
  // The remaining order still follows storing: c2 is now the oldest and the two newest come last.
  EXPECT_EQ(sent.substr(0, 5), "c2=1;");
  EXPECT_EQ(sent.substr(sent.size() - 16), "; new=1; newer=1");
}

// The accepted forms are the usual HTTP date forms, a two-digit year 94 read as 1994, an
// asctime-style line, and a loose form with a lower-case month and one-digit time fields. The
// start of the epoch gives 0. Rejected are days the month lacks (including the 29th of February in
// a non-leap year), hour 24, a missing time, a year as early as 1600, words and empty text.
TEST(CookieJar, Dates) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", true, 1445412480},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
      {"Sun Nov  6 08:49:37 1994", true, 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
      {"1 january 2030 1:2:3", true, 1893459723},
      {"Thu, 29 Feb 2052 12:00:00 GMT", true, 2592820800},
      {"Fri, 31 Dec 9999 23:59:59 GMT", true, 253402300799},
      {"Fri, 29 Feb 2019 00:00:00 GMT", false, 0},
      {"Sat, 31 Feb 2020 00:00:00 GMT", false, 0},
      {"Wed, 21 Oct 1600 07:28:00 GMT", false, 0},
      {"Wed, 21 Oct 2015 24:00:00 GMT", false, 0},
      {"Wed, 21 Oct 2015", false, 0},
      {"tomorrow", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting at -1 shows whether a successful parse wrote the value; after a failure the value
    // is not checked.
    int64_t v = -1;
    EXPECT_EQ(parse_cookie_date(c.text, &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

// merge_cookie_values puts the pairs of the given headers first, in their order, then the jar
// pairs whose names none of the given pairs use. Pieces are split on semicolons and trimmed, empty
// ones are dropped, and the rest are joined with "; ". Given b=9;z=1 and a jar of a=1; b=2, the
// result is b=9; z=1; a=1.
TEST(CookieJar, GivenCookiesWinForEqualNames) {
  struct Case {
    const char* name;
    std::vector<std::string> given;
    std::string jar;
    std::string expected;
  } cases[] = {
      {"nothing given", {}, "a=1; b=2", "a=1; b=2"},
      {"given first, same name replaced", {"b=9;z=1"}, "a=1; b=2", "b=9; z=1; a=1"},
      {"several given headers", {"x=1", "a=0"}, "a=1", "x=1; a=0"},
      {"empty pieces go", {" ; x=1 ;"}, "", "x=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_cookie_values(c.given, c.jar), c.expected);
  }
}

}  // namespace
