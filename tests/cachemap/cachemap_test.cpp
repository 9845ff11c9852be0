/*
 * Tests for the cache map, which routes a request path to a cache server. cache_key_for_path cuts
 * the path down to a key, bits 16 to 30 of the key's CRC-32 give a bucket, and getServerFor takes
 * the first ring with live servers and picks the server at bucket mod live count among that ring's
 * live ones. setCacheMapString parses rings split by ';' and servers by ',' and makes every server
 * alive again, while invalidateServer marks a name dead in every ring. LogCapture collects the out
 * and err lines each call logs, and several tests compare them in full.
 */
#include "cachemap/cachemap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {

using Lines = std::vector<std::string>;

TEST(CacheKey, TakesFirstTwoComponentsAfterPrefix) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/_live/ch1/hls/seg123.ts", "ch1/hls"},
      {"/ch1/hls/seg123.ts", "ch1/hls"},
      {"/ch1/index.m3u8?t=1", "ch1/index.m3u8"},
      {"/_live/abc", "abc"},
      {"/abc", "abc"},
      {"/a/b/c?x=/y/z", "a/b"},   // query after the two components changes nothing
      {"/a?x=1/b/c", "a"},        // query inside them is cut off
      {"/_live/", ""},
      {"/_live", "_live"},        // no trailing "/": not the prefix
      {"/", ""},
      {"", ""},
  };
  // A leading "/_live/" is dropped, then at most two '/'-separated components are kept, and a '?'
  // ends the key wherever it falls.
  for (const auto& c : cases) EXPECT_EQ(cache_key_for_path(c.path), c.key) << "path " << c.path;
}

TEST(CacheKey, Crc32AndBucket) {
  struct Case {
    const char* key;
    uint32_t crc;
    uint32_t h;
  } cases[] = {
      {"abc", 0x352441C2u, 13604},
      {"123456789", 0xCBF43926u, 19444},
      {"", 0u, 0},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u, 0x414F},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache_key_crc32(c.key), c.crc) << c.key;
    // Worked buckets: 0x352441C2 shifted right by 16 is 0x3524 = 13604; for 0xCBF43926 it is
    // 0xCBF4 = 52212, whose top bit the mask removes, leaving 19444.
    EXPECT_EQ((cache_key_crc32(c.key) >> 16) & 0x7FFF, c.h) << c.key;
  }
  // 24837 is the bucket of ch1/hls that the selection tests below rely on.
  EXPECT_EQ((cache_key_crc32("ch1/hls") >> 16) & 0x7FFF, 24837u);
}

TEST(CacheMapTest, FreshMapHasNoServer) {
  CacheMap m;
  LogCapture cap;
  EXPECT_EQ(m.getServerFor("/ch1/hls/a.ts"), "");
  EXPECT_EQ(m.getServerFor("/"), "");
  // With no rings at all, every lookup returns "" and logs only to err.
  EXPECT_EQ(cap.err(), (Lines{"no valid ring found", "no valid ring found"}));
  EXPECT_TRUE(cap.out().empty());
}

TEST(CacheMapTest, SetLogsTextAndMap) {
  CacheMap m;
  LogCapture cap;
  // ";;" makes an empty middle ring, which is kept and logged with zero live servers.
  m.setCacheMapString("alpha1:8080,alpha2:8080;;beta1:80");
  EXPECT_EQ(cap.out(), (Lines{"setting map to: alpha1:8080,alpha2:8080;;beta1:80",
                              "ring: alive servers: 2", "  server: alpha1:8080 alive",
                              "  server: alpha2:8080 alive", "ring: alive servers: 0",
                              "ring: alive servers: 1", "  server: beta1:80 alive"}));
  ASSERT_EQ(m.rings.size(), 3u);
  EXPECT_TRUE(m.rings[1].servers.empty());
}

TEST(CacheMapTest, EmptyPiecesFollowSplit) {
  struct Case {
    const char* text;
    std::vector<std::vector<std::string>> rings;
  } cases[] = {
      {"", {}},
      {"a,,b", {{"a", "", "b"}}},
      {"a,b,", {{"a", "b"}}},
      {",a", {{"", "a"}}},
      {"a;", {{"a"}}},
      {";a", {{}, {"a"}}},
      {" a , b", {{" a ", " b"}}},  // nothing trimmed
  };
  // Pieces are kept exactly as written, empty ones included, except that a single trailing empty
  // piece is dropped: "a,b," gives two servers and "a;" one ring, while "a,,b" and ";a" keep their
  // empty pieces.
  LogCapture cap;
  for (const auto& c : cases) {
    CacheMap m;
    m.setCacheMapString(c.text);
    ASSERT_EQ(m.rings.size(), c.rings.size()) << c.text;
    for (size_t r = 0; r < c.rings.size(); ++r) {
      const auto& ring = m.rings[r];
      // Every parsed server, an empty name included, starts alive and is counted.
      EXPECT_EQ(ring.alive_count, c.rings[r].size()) << c.text;
      ASSERT_EQ(ring.servers.size(), c.rings[r].size()) << c.text;
      for (size_t s = 0; s < ring.servers.size(); ++s) {
        EXPECT_EQ(ring.servers[s].name, c.rings[r][s]) << c.text;
        EXPECT_TRUE(ring.servers[s].alive) << c.text;
      }
    }
  }
}

TEST(CacheMapTest, EmptyNameIsAServerLikeAnyOther) {
  CacheMap m;
  LogCapture cap;
  m.setCacheMapString(",x:1");
  // ch1/hls: h 24837, odd, index 1 of 2.
  EXPECT_EQ(m.getServerFor("/ch1/hls/a.ts"), "x:1");
  // abc: h 13604, even, index 0: the empty name.
  EXPECT_EQ(m.getServerFor("/abc"), "");
  // The log line ends right after the colon because the selected name is empty; this still counts
  // as a success, so nothing goes to err.
  EXPECT_TRUE(cap.has_out("for url /abc key abc selected server: "));
  EXPECT_TRUE(cap.err().empty());
}

TEST(CacheMapTest, RingFailoverAlphaBeta) {
  CacheMap m;
  LogCapture cap;
  m.setCacheMapString("alpha1:80,alpha2:80,alpha3:80;beta1:80");
  cap.clear();

  // 13604 mod 3 = 2 picks the third server.
  EXPECT_EQ(m.getServerFor("/abc"), "alpha3:80");
  EXPECT_EQ(cap.out(), (Lines{"for url /abc key abc selected server: alpha3:80"}));

  cap.clear();
  m.invalidateServer("alpha3:80");
  EXPECT_EQ(cap.out(), (Lines{"Invalidating cache server alpha3:80", "ring: alive servers: 2",
                              "  server: alpha1:80 alive", "  server: alpha2:80 alive",
                              "  server: alpha3:80 DEAD", "ring: alive servers: 1",
                              "  server: beta1:80 alive"}));
  // The dead server stays in the list; only the live count drops, and the index now runs over the
  // two live servers.
  EXPECT_EQ(m.rings[0].alive_count, 2u);
  EXPECT_EQ(m.getServerFor("/abc"), "alpha1:80");  // 13604 mod 2 = 0

  // 123456789: h 19444, index 1 of 3 while all are alive, then 0 of 2.
  m.setCacheMapString("alpha1:80,alpha2:80,alpha3:80;beta1:80");
  EXPECT_EQ(m.getServerFor("/123456789"), "alpha2:80");
  m.invalidateServer("alpha1:80");
  // 19444 mod 2 = 0 and alpha1 is skipped, so index 0 among alpha2 and alpha3 is alpha2.
  EXPECT_EQ(m.getServerFor("/123456789"), "alpha2:80");
  m.invalidateServer("alpha2:80");
  m.invalidateServer("alpha3:80");
  cap.clear();
  // With every alpha server dead, the first ring is passed over for every key, so each path goes
  // to the only beta server.
  for (const char* p : {"/abc", "/123456789", "/_live/ch1/hls/x.ts", "/"})
    EXPECT_EQ(m.getServerFor(p), "beta1:80") << p;
  EXPECT_TRUE(cap.err().empty());

  m.invalidateServer("beta1:80");
  cap.clear();
  EXPECT_EQ(m.getServerFor("/abc"), "");
  // "no valid ring found" is logged when no ring has a live server, and "no server found in ring"
  // when a ring's count claims live servers but none is marked alive.
  EXPECT_EQ(cap.err(), (Lines{"no valid ring found"}));
  EXPECT_TRUE(cap.out().empty());
}

TEST(CacheMapTest, SingleServerThenNone) {
  CacheMap m;
  LogCapture cap;
  m.setCacheMapString("x1:80");
  // With one live server, any bucket mod 1 is 0, so even the empty path gets x1:80.
  for (const char* p : {"/abc", "/_live/ch1/hls/x.ts", "/z", ""}) EXPECT_EQ(m.getServerFor(p), "x1:80") << p;
  m.invalidateServer("x1:80");
  EXPECT_EQ(m.rings[0].alive_count, 0u);
  cap.clear();
  EXPECT_EQ(m.getServerFor("/abc"), "");
  EXPECT_EQ(cap.err(), (Lines{"no valid ring found"}));
}

TEST(CacheMapTest, SameKeySameServer) {
  CacheMap m;
  LogCapture cap;
  m.setCacheMapString("s0:1,s1:1,s2:1,s3:1,s4:1");
  std::string a = m.getServerFor("/_live/ch1/hls/x.ts");
  EXPECT_EQ(a, m.getServerFor("/ch1/hls/y.ts"));
  EXPECT_EQ(a, m.getServerFor("/ch1/hls?q=1"));
  EXPECT_EQ(a, "s2:1");  // 24837 mod 5
  EXPECT_TRUE(cap.has_out("for url /_live/ch1/hls/x.ts key ch1/hls selected server: s2:1"));
}

TEST(CacheMapTest, InvalidationCoversEveryRingAndDuplicate) {
  CacheMap m;
  LogCapture cap;
  // "d:10" and "d" differ from "d:1", so the third ring keeps both alive, while the two copies of
  // d:1 in ring 0 both die.
  m.setCacheMapString("d:1,a:1,d:1;b:1,d:1;d:10,d");
  m.invalidateServer("d:1");
  EXPECT_EQ(m.rings[0].alive_count, 1u);
  EXPECT_EQ(m.rings[1].alive_count, 1u);
  EXPECT_EQ(m.rings[2].alive_count, 2u);  // exact match only, no prefixes
  EXPECT_FALSE(m.rings[0].servers[0].alive);
  EXPECT_TRUE(m.rings[0].servers[1].alive);
  EXPECT_FALSE(m.rings[0].servers[2].alive);
  EXPECT_FALSE(m.rings[1].servers[1].alive);

  // Unknown or already dead: nothing changes, both log outputs still appear.
  for (const char* name : {"d:1", "nope:1", ""}) {
    cap.clear();
    // invalidateServer logs the name and the whole map even when nothing changed.
    m.invalidateServer(name);
    EXPECT_EQ(cap.out(), (Lines{std::string("Invalidating cache server ") + name, "ring: alive servers: 1",
                                "  server: d:1 DEAD", "  server: a:1 alive", "  server: d:1 DEAD",
                                "ring: alive servers: 1", "  server: b:1 alive", "  server: d:1 DEAD",
                                "ring: alive servers: 2", "  server: d:10 alive", "  server: d alive"}))
        << name;
  }
}

TEST(CacheMapTest, ResetBringsEveryServerBack) {
  CacheMap m;
  LogCapture cap;
  const std::string text = "a:1,b:1;c:1";
  m.setCacheMapString(text);
  m.invalidateServer("a:1");
  m.invalidateServer("b:1");
  EXPECT_EQ(m.getServerFor("/abc"), "c:1");
  // Setting the same text again rebuilds the rings, so a:1 and b:1 come back alive and the first
  // ring is chosen again.
  m.setCacheMapString(text);
  EXPECT_EQ(m.rings[0].alive_count, 2u);
  EXPECT_TRUE(m.rings[0].servers[0].alive && m.rings[0].servers[1].alive);
  EXPECT_EQ(m.getServerFor("/abc"), "a:1");  // 13604 mod 2 = 0
}

TEST(CacheMapTest, InconsistentCountStillAnswersOrReports) {
  CacheMap m;
  LogCapture cap;
  m.setCacheMapString("a:1,b:1,c:1");
  // The count says three, but only two are alive: the last live one is taken.
  m.rings[0].servers[2].alive = false;
  EXPECT_EQ(m.getServerFor("/abc"), "b:1");  // index 2
  // The count says live servers exist, but none is.
  for (auto& s : m.rings[0].servers) s.alive = false;
  cap.clear();
  EXPECT_EQ(m.getServerFor("/abc"), "");
  EXPECT_EQ(cap.err(), (Lines{"no server found in ring"}));
  EXPECT_TRUE(cap.out().empty());
}

TEST(CacheMapTest, LookupsSeeOldOrNewMapNeverHalf) {
  CacheMap m;
  LogCapture cap;
  const std::string old_text = "o1:1,o2:1,o3:1", new_text = "n1:1,n2:1,n3:1;n4:1";
  const std::set<std::string> allowed = {"o1:1", "o2:1", "o3:1", "n1:1", "n2:1", "n3:1", "n4:1"};
  m.setCacheMapString(old_text);
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        std::string s = m.getServerFor("/k" + std::to_string(t) + "/" + std::to_string(i) + "/x");
        // Any name outside both maps, "" included, counts as bad, so a lookup must never see a map
        // with no live server or with mixed entries; n1 dies after each set, but n2 to n4 stay
        // alive.
        if (!allowed.count(s)) bad++;
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    m.setCacheMapString(i % 2 ? old_text : new_text);
    m.invalidateServer("n1:1");
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
