/*
 * Checks resolve_url against a table of base, reference and expected-result triples. The cases
 * cover the RFC's normal and abnormal examples, playlist references against a base with a port and
 * a query, and absolute references passed through unchanged. They also cover the placeholder hosts
 * ~ and @, and bases without a scheme, where the reference comes back as is. Every row runs in one
 * loop, so adding a case means adding a row.
 */
#include "upstream/url_resolve.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row: the base URL, the reference to resolve against it, and the exact string expected back.
struct ResolveCase {
  std::string base, ref, want;
};

TEST(ResolveUrl, Table) {
  // The path ends in the segment d;p, so a path reference replaces that last segment. "?y" keeps
  // the whole path and swaps the query, and "" returns the base unchanged.
  const std::string rfc = "http://a/b/c/d;p?q";
  // Has a port and a query. For example, "seg1.ts" gives .../live/ch1/seg1.ts with ?token=abc
  // dropped, and the port 8080 is kept.
  const std::string live = "http://cdn.example:8080/live/ch1/index.m3u8?token=abc";
  const std::vector<ResolveCase> cases = {
      // Normal examples of the RFC.
      {rfc, "g:h", "g:h"},
      {rfc, "g", "http://a/b/c/g"},
      {rfc, "./g", "http://a/b/c/g"},
      {rfc, "g/", "http://a/b/c/g/"},
      {rfc, "/g", "http://a/g"},
      {rfc, "//g", "http://g"},
      {rfc, "?y", "http://a/b/c/d;p?y"},
      {rfc, "g?y", "http://a/b/c/g?y"},
      {rfc, "#s", "http://a/b/c/d;p?q#s"},
      {rfc, "g#s", "http://a/b/c/g#s"},
      {rfc, "g?y#s", "http://a/b/c/g?y#s"},
      {rfc, ";x", "http://a/b/c/;x"},
      {rfc, "g;x", "http://a/b/c/g;x"},
      {rfc, "g;x?y#s", "http://a/b/c/g;x?y#s"},
      {rfc, "", "http://a/b/c/d;p?q"},
      {rfc, ".", "http://a/b/c/"},
      {rfc, "./", "http://a/b/c/"},
      {rfc, "..", "http://a/b/"},
      {rfc, "../", "http://a/b/"},
      {rfc, "../g", "http://a/b/g"},
      {rfc, "../..", "http://a/"},
      {rfc, "../../", "http://a/"},
      {rfc, "../../g", "http://a/g"},
      // Abnormal examples of the RFC.
      {rfc, "../../../g", "http://a/g"},
      {rfc, "../../../../g", "http://a/g"},
      {rfc, "/./g", "http://a/g"},
      {rfc, "/../g", "http://a/g"},
      {rfc, "g.", "http://a/b/c/g."},
      {rfc, ".g", "http://a/b/c/.g"},
      {rfc, "g..", "http://a/b/c/g.."},
      {rfc, "..g", "http://a/b/c/..g"},
      {rfc, "./../g", "http://a/b/g"},
      {rfc, "./g/.", "http://a/b/c/g/"},
      {rfc, "g/./h", "http://a/b/c/g/h"},
      {rfc, "g/../h", "http://a/b/c/h"},
      {rfc, "g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {rfc, "g;x=1/../y", "http://a/b/c/y"},
      {rfc, "g?y/./x", "http://a/b/c/g?y/./x"},
      {rfc, "g?y/../x", "http://a/b/c/g?y/../x"},
      {rfc, "g#s/./x", "http://a/b/c/g#s/./x"},
      {rfc, "g#s/../x", "http://a/b/c/g#s/../x"},
      {rfc, "http:g", "http:g"},
      // What packagers and servers write; the base's query is not inherited.
      {live, "seg1.ts", "http://cdn.example:8080/live/ch1/seg1.ts"},
      {live, "sub/seg1.ts?t=1", "http://cdn.example:8080/live/ch1/sub/seg1.ts?t=1"},
      {live, "/abs/seg1.ts", "http://cdn.example:8080/abs/seg1.ts"},
      {live, "../up/seg1.ts", "http://cdn.example:8080/live/up/seg1.ts"},
      {live, "//otherhost/seg1.ts", "http://otherhost/seg1.ts"},
      {"https://h/x/y.m3u8", "//otherhost/seg1.ts", "https://otherhost/seg1.ts"},
      {"http://h", "seg1.ts", "http://h/seg1.ts"},
      {"http://h:81", "?a=1", "http://h:81?a=1"},
      {"http://h/dir/", "seg1.ts", "http://h/dir/seg1.ts"},
      {rfc, "1a:b", "http://a/b/c/1a:b"},  // not a scheme: a relative path
      // Absolute URLs pass byte for byte, dot segments and all.
      {live, "http://h/a/../b.ts", "http://h/a/../b.ts"},
      {live, "https://h2:443/x.ts?y", "https://h2:443/x.ts?y"},
      // Cache-server placeholders stay what they are.
      {"http://~/ch1/master.m3u8", "v1/index.m3u8", "http://~/ch1/v1/index.m3u8"},
      {"http://@/ch1/hls/index.m3u8", "seg1.ts", "http://@/ch1/hls/seg1.ts"},
      {"http://@/ch1/hls/index.m3u8", "../keys/k.bin", "http://@/ch1/keys/k.bin"},
      {"http://@/ch1/hls/index.m3u8?t=9", "/ch2/seg1.ts", "http://@/ch2/seg1.ts"},
      {"http://@:81/ch1/index.m3u8", "seg1.ts", "http://@:81/ch1/seg1.ts"},
      // Nothing to resolve against.
      {"index.m3u8", "seg1.ts", "seg1.ts"},
      {"", "../seg1.ts", "../seg1.ts"},
  };
  for (const auto& c : cases) {
    // The assertion sits in a loop, so the trace is what tells which row failed.
    SCOPED_TRACE(c.base + " + " + c.ref);
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    EXPECT_EQ(resolve_url(c.base, c.ref), c.want);
  }
}

}  // namespace
