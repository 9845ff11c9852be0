/*
 * Drives the stats and cache-map update resources over a RecordPair, so each expected reply is a
 * list of writes: the JSON head, then the body. The fixture points the process-wide cache_map and
 * cache_map_playlist at maps it owns and restores them afterwards. A null text pointer means an
 * absent parameter, and an empty text means a present but empty one.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <memory>

#include "cachemap/cachemap.h"
#include "expected_head.h"
#include "record_pair.h"
#include "resources/resource_stats.h"
#include "resources/resource_updatecachemap.h"
#include "support/log_capture.h"

namespace {

using Records = std::vector<std::string>;
using Lines = std::vector<std::string>;

const std::string kJsonHead = expected_head("200 OK", "application/json");
const char kOkBody[] = "\"OK\"\n";

TEST(ResourceStatsTest, ZeroRecordGivesTheSeventySevenByteBody) {
  Stats stats;
  RecordPair pair;
  ASSERT_TRUE(pair.ok());
  ResourceStats(pair.server(), &stats).serve();
  const std::string body =
      "{\"last_chunk_speed\": 0,\"avg_speed\": 0,\"cbuff_size\": 0,\"selected_profile\": 0}\n";
  EXPECT_EQ(body.size(), 77u);
  EXPECT_EQ(pair.records(), (Records{kJsonHead, body}));
}

TEST(ResourceStatsTest, ShowsTheFourWordsInFullAsUnsigned) {
  Stats stats;
  // UINT64_MAX must print as 18446744073709551615, and 4500000000 exceeds 32 bits, so any signed
  // or narrowing format would show in the body.
  stats.last_chunk_speed = UINT64_MAX;
  stats.avg_speed = 1;
  stats.cbuff_size = 1024;
  stats.selected_profile = 4500000000ull;
  for (auto& h : stats.speed_history) h = 77;  // never shown
  RecordPair pair;
  ASSERT_TRUE(pair.ok());
  ResourceStats(pair.server(), &stats).serve();
  EXPECT_EQ(pair.records(),
            (Records{kJsonHead,
                     "{\"last_chunk_speed\": 18446744073709551615,\"avg_speed\": 1,\"cbuff_size\": 1024,"
                     "\"selected_profile\": 4500000000}\n"}));
}

TEST(ResourceStatsTest, IgnoresSigpipeAndSurvivesAVanishedClient) {
  // Reset to the default first, so finding SIG_IGN afterwards shows that serving installed it.
  signal(SIGPIPE, SIG_DFL);
  Stats stats;
  {
    RecordPair pair;
    ASSERT_TRUE(pair.ok());
    ResourceStats(pair.server(), &stats).serve();
  }
  struct sigaction sa {};
  sigaction(SIGPIPE, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
  // Ignore SIGPIPE again whatever the check found, since the write to a closed client below would
  // otherwise end the whole test process if serving had not installed it.
  signal(SIGPIPE, SIG_IGN);

  RecordPair gone;
  ASSERT_TRUE(gone.ok());
  gone.close_client();
  ResourceStats(gone.server(), &stats).serve();
}

// Installs fresh process-wide maps for one test and puts the old ones back.
class UpdateCacheMapTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so the maps exist and the saved pointers hold the old
  // globals before the body overwrites them.
  UpdateCacheMapTest() : saved_chunk_(cache_map), saved_playlist_(cache_map_playlist) {
    cache_map = chunk_map.get();
    cache_map_playlist = playlist_map.get();
  }
  ~UpdateCacheMapTest() override {
    cache_map = saved_chunk_;
    cache_map_playlist = saved_playlist_;
  }
  Records serve(std::string* chunk, std::string* playlist) {
    RecordPair pair;
    if (!pair.ok()) return {};
    ResourceUpdateCacheMap(pair.server(), chunk, playlist).serve();
    return pair.records();
  }

  std::unique_ptr<CacheMap> chunk_map = std::make_unique<CacheMap>();
  std::unique_ptr<CacheMap> playlist_map = std::make_unique<CacheMap>();
  LogCapture cap;

 private:
  CacheMap* saved_chunk_;
  CacheMap* saved_playlist_;
};

TEST_F(UpdateCacheMapTest, NoParameterChangesNothing) {
  chunk_map->setCacheMapString("c:1");
  cap.clear();
  // Both pointers are null, so the reply is still the OK body, nothing is logged and neither map
  // changes.
  EXPECT_EQ(serve(nullptr, nullptr), (Records{kJsonHead, kOkBody}));
  EXPECT_TRUE(cap.all().empty());
  EXPECT_EQ(chunk_map->rings.size(), 1u);
  EXPECT_TRUE(playlist_map->rings.empty());
}

TEST_F(UpdateCacheMapTest, EachParameterReplacesItsOwnMap) {
  std::string playlist = "p1:80,p2:80";
  EXPECT_EQ(serve(nullptr, &playlist), (Records{kJsonHead, kOkBody}));
  EXPECT_TRUE(chunk_map->rings.empty());
  ASSERT_EQ(playlist_map->rings.size(), 1u);
  // Commas join servers within one ring, giving two alive servers in a single ring.
  EXPECT_EQ(playlist_map->rings[0].alive_count, 2u);

  cap.clear();
  // Semicolons separate rings, so this text gives two rings of one server each; the chunk map is
  // logged before the playlist map.
  std::string chunk = "c1:80;c2:80";
  std::string playlist2 = "p3:80";
  EXPECT_EQ(serve(&chunk, &playlist2), (Records{kJsonHead, kOkBody}));
  EXPECT_EQ(cap.out(), (Lines{"setting map to: c1:80;c2:80", "ring: alive servers: 1", "  server: c1:80 alive",
                              "ring: alive servers: 1", "  server: c2:80 alive", "setting map to: p3:80",
                              "ring: alive servers: 1", "  server: p3:80 alive"}));
  EXPECT_EQ(chunk_map->getServerFor("/abc"), "c1:80");
  EXPECT_EQ(playlist_map->getServerFor("/abc"), "p3:80");
}

TEST_F(UpdateCacheMapTest, EmptyTextEmptiesTheMap) {
  chunk_map->setCacheMapString("c:1");
  cap.clear();
  std::string empty;
  EXPECT_EQ(serve(&empty, nullptr), (Records{kJsonHead, kOkBody}));
  // An empty text, unlike a null pointer, is applied: it is logged and leaves the map with no
  // rings.
  EXPECT_EQ(cap.out(), (Lines{"setting map to: "}));
  EXPECT_TRUE(chunk_map->rings.empty());
}

TEST_F(UpdateCacheMapTest, MissingMapsAndVanishedClientStillHarmless) {
  // With both globals null, the resource still answers OK without touching either map.
  cache_map = nullptr;
  cache_map_playlist = nullptr;
  std::string text = "x:1";
  EXPECT_EQ(serve(&text, &text), (Records{kJsonHead, kOkBody}));

  cache_map = chunk_map.get();
  RecordPair gone;
  ASSERT_TRUE(gone.ok());
  gone.close_client();
  // The client is gone before the reply, yet the chunk map is still replaced, so the update does
  // not depend on the write succeeding.
  ResourceUpdateCacheMap(gone.server(), &text, nullptr).serve();
  EXPECT_EQ(chunk_map->rings.size(), 1u);
}

}  // namespace
