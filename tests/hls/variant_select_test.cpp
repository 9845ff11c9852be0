/*
 * Checks MasterPlaylist::select_variant, clamp_speed and update_speed_stats by driving them from
 * hand-built state and comparing the results and the captured log. Each select_variant case builds
 * a fresh Stats, CBuffer and MasterPlaylist, optionally marks a variant as already selected with a
 * one-chunk playlist, sets the boundaries, makes one call and checks the chosen index, the new
 * boundaries, whether the variant playlist was replaced, and one expected log line. The speed
 * tests feed successive measurements into a single Stats and check the weighted average, the
 * five-entry history and the sudden-drop signal after every step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hls/hlsparser.h"
#include "support/log_capture.h"

namespace {

// Stands for "no upper boundary". The log prints it as 18446744073709551615.
constexpr uint64_t kNone = UINT64_MAX;
// Used both for "nothing selected before the call" and for "nothing selected after it".
constexpr int kNoVariant = -1;

// Describes one select_variant call. The speeds are in units of 1024 bit/s: an avg of 3000 is
// logged as 3072000 bps. Bandwidths are compared after truncating them to those units, so 3000000
// becomes 2929.
struct SelectCase {
  const char* name;
  std::vector<std::pair<uint64_t, bool>> variants;  // bandwidth, invalid
  int selected;
  uint64_t low, high;
  uint64_t avg;
  uint64_t fill, max_buffer;
  bool ok;
  int want;  // index selected afterwards
  uint64_t want_low, want_high;
  bool new_playlist;  // a fresh, empty media playlist for the choice
  std::string line;   // a line expected in the log, "E:" for standard error
};

// With these three variants the upper boundary of a selection is 1.2 times the next higher
// bandwidth: 1920000 for the lowest and 3600000 for the middle. The top variant has no upper
// boundary (kNone).
const std::vector<std::pair<uint64_t, bool>> kThree = {
    {800000, false}, {1600000, false}, {3000000, false}};

TEST(VariantSelect, Table) {
  // Worked edges: an avg of 1874 is below 1920000/1024 = 1875 and keeps; 1875 goes up. An avg of
  // 2929 reaches the top variant, while 2928 is below its low boundary. Going down is then
  // cancelled only when fill/max_buffer is at least 60 percent (600/1000 keeps, 500/1000 does not)
  // or when max_buffer is 0. An invalid variant is replaced even with a full buffer, and the
  // lowest valid variant gets a low boundary of 0.
  const std::vector<SelectCase> cases = {
      {"first selection at speed 0", kThree, kNoVariant, 0, 0, 0, 0, 1000, true, 0, 0, 1920000,
       true, ""},
      {"just below the upper boundary keeps", kThree, 0, 0, 1920000, 1874, 0, 1000, true, 0, 0,
       1920000, false, ""},
      {"at the upper boundary goes up one", kThree, 0, 0, 1920000, 1875, 0, 1000, true, 1, 1600000,
       3600000, true, ""},
      {"fast enough for the top goes up two", kThree, 0, 0, 1920000, 2929, 0, 1000, true, 2,
       3000000, kNone, true, ""},
      {"top variant at its own rate keeps", kThree, 2, 3000000, kNone, 2929, 0, 1000, true, 2,
       3000000, kNone, false, ""},
      {"top variant at a clamped infinite speed keeps", kThree, 2, 3000000, kNone, kMaxSpeed, 0,
       1000, true, 2, 3000000, kNone, false, ""},
      {"slow with half a buffer goes down", kThree, 2, 3000000, kNone, 2928, 500, 1000, true, 1,
       1600000, 3600000, true, ""},
      {"slow below every variant takes the lowest", kThree, 2, 3000000, kNone, 10, 0, 1000, true,
       0, 0, 1920000, true, ""},
      {"slow with 60 percent buffered keeps", kThree, 2, 3000000, kNone, 2928, 600, 1000, true, 2,
       3000000, kNone, false,
       "download is slow, but buffer is adequate -> select variant canceled (600 / 1000"},
      {"slow with no buffer limit keeps", kThree, 2, 3000000, kNone, 1, 0, 0, true, 2, 3000000,
       kNone, false, "download is slow, but buffer is adequate -> select variant canceled (0 / 0"},
      {"slow, buffered, but the variant is invalid: select anew",
       {{800000, false}, {1600000, false}, {3000000, true}}, 2, 3000000, kNone, 2928, 900, 1000,
       true, 1, 1600000, kNone, true, ""},
      {"invalid selection inside its boundaries is replaced",
       {{800000, true}, {1600000, false}, {3000000, false}}, 0, 0, 1920000, 100, 0, 1000, true, 1,
       0, 3600000, true, ""},
      {"single variant has no boundaries", {{500000, false}}, kNoVariant, 0, 0, 100000, 0, 1000,
       true, 0, 0, kNone, true, ""},
      {"equal bandwidths: the first in list order", {{700, false}, {700, false}}, kNoVariant, 0, 0,
       0, 0, 1000, true, 0, 0, kNone, true, ""},
      {"equal bandwidths: the second when the first is invalid", {{700, true}, {700, false}}, 0,
       0, kNone, 0, 0, 1000, true, 1, 0, kNone, true, ""},
      {"inside boundaries without a selection", kThree, kNoVariant, 0, 1920000, 5, 0, 1000, false,
       kNoVariant, 0, 1920000, false, "E:Unable no variant chosen!"},
      {"every variant invalid", {{1, true}, {2, true}}, kNoVariant, 0, 0, 0, 0, 1000, false,
       kNoVariant, 0, 0, false, ""},
      {"no variants", {}, kNoVariant, 0, 0, 0, 0, 1000, false, kNoVariant, 0, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stats stats;
    stats.avg_speed = c.avg;
    CBuffer buf;
    // The buffer fill is one of the two numbers in the "buffer is adequate" ratio, together with
    // the max_buffer passed below.
    buf.size = c.fill;
    MasterPlaylist mpl("http://h/m.m3u8", &buf, c.max_buffer, &stats, 0);
    for (size_t i = 0; i < c.variants.size(); ++i)
      mpl.variants.push_back({c.variants[i].first, "http://h/" + std::to_string(i) + ".m3u8",
                              c.variants[i].second});
    // The one seeded chunk lets the test tell a fresh empty playlist apart from the one kept from
    // before the call.
    if (c.selected != kNoVariant) {
      mpl.selected_variant = &mpl.variants[c.selected];
      mpl.variant_playlist.reset(new VariantPlaylist(mpl.selected_variant->url));
      mpl.variant_playlist->chunks.push_back(Chunk{1, "http://h/1.ts", false, "", ""});
    }
    const VariantPlaylist* before = mpl.variant_playlist.get();
    mpl.boundary_low = c.low;
    mpl.boundary_high = c.high;

    LogCapture cap;
    EXPECT_EQ(mpl.select_variant(), c.ok);
    if (c.want == kNoVariant) {
      // On failure no variant may stay selected. On success this case has no index to check, so
      // the comparison holds trivially.
      EXPECT_EQ(mpl.selected_variant, c.ok ? mpl.selected_variant : nullptr);
    } else {
      ASSERT_NE(mpl.selected_variant, nullptr);
      EXPECT_EQ(mpl.selected_variant - mpl.variants.data(), c.want);
    }
    EXPECT_EQ(mpl.boundary_low, c.want_low);
    EXPECT_EQ(mpl.boundary_high, c.want_high);
    // A new choice must come with an empty playlist for that variant's URL. A kept choice must
    // keep the very same playlist object.
    if (c.new_playlist) {
      ASSERT_NE(mpl.variant_playlist, nullptr);
      EXPECT_EQ(mpl.variant_playlist->url, mpl.selected_variant->url);
      EXPECT_TRUE(mpl.variant_playlist->chunks.empty());
    } else if (c.ok) {
      EXPECT_EQ(mpl.variant_playlist.get(), before);
    }
    // Lines from standard error appear in cap.all() prefixed with "E:", which is how the case
    // table writes them.
    if (!c.line.empty()) {
      const auto all = cap.all();
      EXPECT_NE(std::find(all.begin(), all.end(), c.line), all.end());
    }
    // Returns the buffer to empty before it goes out of scope at the end of each case.
    buf.size = 0;
  }
}

// At speed 0 the lowest variant wins. Its upper boundary comes from the next bandwidth: 1600000 ×
// 1.2 = 1920000. The repeated lines show one log entry for each variant visited by the scans.
TEST(VariantSelect, FirstSelectionLogLines) {
  Stats stats;
  CBuffer buf;
  MasterPlaylist mpl("http://h/m.m3u8", &buf, 1000, &stats, 0);
  mpl.variants = {{800000, "http://h/lo.m3u8", false},
                  {1600000, "http://h/mid.m3u8", false},
                  {3000000, "http://h/hi.m3u8", false}};
  LogCapture cap;
  ASSERT_TRUE(mpl.select_variant());
  const std::vector<std::string> want = {
      "select variant, curr avg in bps: 0",
      "SELECT: min: 800000 max: 3000000",
      "SELECT BEST kbps: 781CUR bps: 0",
      "SELECT BEST kbps: 781CUR bps: 0",
      "SELECT BEST kbps: 781CUR bps: 0",
      "SELECT BEST first higher bps: 3000000CUR BEST bps: 800000",
      "SELECT BEST first higher bps: 3000000CUR BEST bps: 800000",
      "SELECT NEW BEST first higher: 1600000",
      "SELECT BEST first higher bps: 1600000CUR BEST bps: 800000",
      "selected variant bitrate: 800000URL: http://h/lo.m3u8",
      "boundary low: 0 high: 1920000",
  };
  EXPECT_EQ(cap.all(), want);
}

// The list is not sorted by bandwidth. The top variant, listed first, is chosen because 3000 ≥
// 2929. Because nothing lies above it, the high boundary is printed as the full 64-bit maximum.
TEST(VariantSelect, SpeedUpLogsEachNewBest) {
  Stats stats;
  stats.avg_speed = 3000;
  CBuffer buf;
  MasterPlaylist mpl("http://h/m.m3u8", &buf, 1000, &stats, 0);
  mpl.variants = {{3000000, "http://h/hi.m3u8", false}, {800000, "http://h/lo.m3u8", false}};
  LogCapture cap;
  ASSERT_TRUE(mpl.select_variant());
  const std::vector<std::string> want = {
      "select variant, curr avg in bps: 3072000",
      "SELECT: min: 800000 max: 3000000",
      "SELECT BEST kbps: 781CUR bps: 3000",
      "SELECT NEW BEST: 3000000",
      "SELECT BEST kbps: 2929CUR bps: 3000",
      "SELECT BEST first higher bps: 3000000CUR BEST bps: 3000000",
      "SELECT BEST first higher bps: 3000000CUR BEST bps: 3000000",
      "selected variant bitrate: 3000000URL: http://h/hi.m3u8",
      "boundary low: 3000000 high: 18446744073709551615",
  };
  EXPECT_EQ(cap.all(), want);
}

// kMaxSpeed is UINT64_MAX / 9, truncated. The speed average below weighs five entries with weights
// summing to 9, so clamped speeds can be summed without wrapping. Negatives become 0, fractions
// are truncated, and infinity and NaN (inf - inf) clamp to the maximum.
TEST(SpeedClamp, NeverBeyondANinthOfTheRange) {
  const double inf = 1.0 / 0.0;
  const struct {
    double in;
    uint64_t out;
  } cases[] = {{0.0, 0},           {-5.0, 0},           {975.9, 975},
               {1e300, kMaxSpeed}, {inf, kMaxSpeed},    {inf - inf, kMaxSpeed},
               {static_cast<double>(kMaxSpeed) * 0.5, static_cast<uint64_t>(static_cast<double>(kMaxSpeed) * 0.5)}};
  for (const auto& c : cases) EXPECT_EQ(clamp_speed(c.in), c.out) << c.in;
  EXPECT_EQ(kMaxSpeed, 2049638230412172401u);
}

}  // namespace

namespace {

// The expected state after one update_speed_stats call. The history is newest first.
struct SpeedStep {
  uint64_t speed;
  bool drop;
  uint64_t avg;
  std::vector<uint64_t> history;
};

struct SpeedCase {
  const char* name;
  uint64_t bandwidth;
  std::vector<SpeedStep> steps;
};

// The average is (3·h0 + 2·h1 + 2·h2 + h3 + h4) / 9, truncated, so a steady 1000 from an empty
// history gives 333, 555, 777, 888 and then 1000. At 2000000 bit/s a speed of 975 counts as a
// drop. The older entries are then halved to 487, and the average is set to 975 itself. The next
// speed of 2000 gives (6000 + 1950 + 974 + 487 + 487) / 9 = 1099.
TEST(SpeedStats, WeightedAverageAndSuddenDrop) {
  const uint64_t m = kMaxSpeed;
  const std::vector<SpeedCase> cases = {
      {"steady 1000 from an empty history", 1000,
       {{1000, false, 333, {1000, 0, 0, 0, 0}},
        {1000, false, 555, {1000, 1000, 0, 0, 0}},
        {1000, false, 777, {1000, 1000, 1000, 0, 0}},
        {1000, false, 888, {1000, 1000, 1000, 1000, 0}},
        {1000, false, 1000, {1000, 1000, 1000, 1000, 1000}},
        {1000, false, 1000, {1000, 1000, 1000, 1000, 1000}}}},
      {"at 2000000 bit/s, 976 is no drop, 975 is", 2000000,
       {{976, false, 325, {976, 0, 0, 0, 0}},
        {975, true, 975, {975, 487, 487, 487, 487}},
        {2000, false, 1099, {2000, 975, 487, 487, 487}}}},
      {"clamped speeds average without overflow", 0,
       {{m, false, m / 3, {m, 0, 0, 0, 0}},
        {m, false, m * 5 / 9, {m, m, 0, 0, 0}},
        {m, false, m * 7 / 9, {m, m, m, 0, 0}},
        {m, false, m * 8 / 9, {m, m, m, m, 0}},
        {m, false, m, {m, m, m, m, m}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stats stats;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const SpeedStep& s = c.steps[i];
      LogCapture cap;
      EXPECT_EQ(update_speed_stats(&stats, s.speed, c.bandwidth), s.drop) << i;
      EXPECT_EQ(uint64_t(stats.avg_speed), s.avg) << i;
      for (int h = 0; h < 5; ++h) EXPECT_EQ(uint64_t(stats.speed_history[h]), s.history[h]) << i;
      const std::vector<std::string> want_err =
          s.drop ? std::vector<std::string>{"sudden speed drop! falling down immediately!"}
                 : std::vector<std::string>{};
      EXPECT_EQ(cap.err(), want_err) << i;
    }
  }
}

}  // namespace
