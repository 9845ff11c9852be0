/*
 * Table-driven checks of the HLS playlist parsers, MasterPlaylist and VariantPlaylist, through
 * parse_playlist alone. Each case builds a fresh object with its playlist URL, seeds it with stale
 * results, captures standard output and error with LogCapture, parses one text, and compares the
 * return value, every parsed entry and the exact logged lines. Relative URIs resolve against
 * base_url when it is set and against the playlist's own url otherwise. The later tests cover byte
 * ranges, init sections, gap marks, keys that cannot be decrypted, a media playlist handed to the
 * master parser, and the rendition and variant attributes the master parser keeps.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hls/hlsparser.h"
#include "support/log_capture.h"

namespace {

// Expected result for one parsed variant: bandwidth stays 0 when no BANDWIDTH was seen before the
// URL, and the URL is already resolved to an absolute form.
struct Variant {
  uint64_t bandwidth;
  std::string url;
};

// One master-playlist case: ok is the expected return of parse_playlist, variants is the full
// expected list in order, and err is the exact sequence of lines written to standard error.
struct MasterCase {
  const char* name;
  std::string text;
  bool ok;
  std::vector<Variant> variants;
  std::vector<std::string> err;
};

TEST(MasterPlaylistParse, Table) {
  // Traced rules: a URL before any stream line gets bandwidth 0, and a BANDWIDTH carries over to
  // later URLs until the next stream line (700 for both 1.m3u8 and 2.m3u8). A stream line without
  // BANDWIDTH fails but keeps the variants parsed before it. A non-numeric value gives 0 and still
  // succeeds. An empty body succeeds with no variants, while an empty first line is refused.
  const std::vector<MasterCase> cases = {
      {"worked example",
       "#EXTM3U\n#EXT-X-VERSION:3\n"
       "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=800000,RESOLUTION=640x360\nhttp://h/a.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=1500000\nhttp://h/b.m3u8\n",
       true,
       {{800000, "http://h/a.m3u8"}, {1500000, "http://h/b.m3u8"}},
       {}},
      {"CR LF lines, bandwidth last attribute",
       "  #EXTM3U \r\n\r\n#EXT-X-STREAM-INF:RESOLUTION=1x1,BANDWIDTH=1500000\r\n http://h/b.m3u8 \r\n",
       true,
       {{1500000, "http://h/b.m3u8"}},
       {}},
      {"BANDWIDTH is its own attribute, not the tail of AVERAGE-BANDWIDTH",
       "#EXTM3U\n#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=500000,BANDWIDTH=900000\nhttp://h/a.m3u8",
       true,
       {{900000, "http://h/a.m3u8"}},
       {}},
      {"quoted values hold commas and BANDWIDTH= text; attributes in any order",
       "#EXTM3U\n#EXT-X-STREAM-INF:CODECS=\"avc1.4d401f,mp4a.40.2\",NAME=\"x,BANDWIDTH=1\","
       "BANDWIDTH=2500000,AUDIO=\"aac\"\nhttp://h/a.m3u8\n",
       true,
       {{2500000, "http://h/a.m3u8"}},
       {}},
      {"only AVERAGE-BANDWIDTH is no bandwidth",
       "#EXTM3U\n#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=500000\nhttp://h/a.m3u8\n", false, {},
       {"Variant does not specify bandwidth!"}},
      {"indented tag lines are tags, never URLs",
       "#EXTM3U\n  #EXT-X-STREAM-INF:BANDWIDTH=300\n\t#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=9,"
       "URI=\"i.m3u8\"\n  http://h/a.m3u8\n",
       true,
       {{300, "http://h/a.m3u8"}},
       {}},
      {"byte order mark before the marker is refused",
       "\xEF\xBB\xBF#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nhttp://h/a.m3u8\n", false, {},
       {"This is not m3u playlist!"}},
      {"URL before any stream line; bandwidth kept for two URLs",
       "#EXTM3U\nhttp://h/0.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=700\nhttp://h/1.m3u8\n"
       "# comment\nhttp://h/2.m3u8\n",
       true,
       {{0, "http://h/0.m3u8"}, {700, "http://h/1.m3u8"}, {700, "http://h/2.m3u8"}},
       {}},
      {"bandwidth that is no number",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=abc\nhttp://h/a.m3u8\n",
       true,
       {{0, "http://h/a.m3u8"}},
       {}},
      {"stream line without bandwidth keeps what came before",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nhttp://h/a.m3u8\n"
       "#EXT-X-STREAM-INF:RESOLUTION=1x1\nhttp://h/b.m3u8\n",
       false,
       {{1, "http://h/a.m3u8"}},
       {"Variant does not specify bandwidth!"}},
      {"not a playlist", "#EXTM3\n#EXT-X-STREAM-INF:BANDWIDTH=1\nhttp://h/a.m3u8\n", false, {},
       {"This is not m3u playlist!"}},
      {"empty first line", "\n#EXTM3U\nhttp://h/a.m3u8\n", false, {},
       {"This is not m3u playlist!"}},
      {"relative variant URLs resolve against the playlist's URL",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nlow/index.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2\n"
       "/abs/hi.m3u8?t=1\n#EXT-X-STREAM-INF:BANDWIDTH=3\n//cdn2/x.m3u8\n",
       true,
       {{1, "http://h/low/index.m3u8"}, {2, "http://h/abs/hi.m3u8?t=1"}, {3, "http://cdn2/x.m3u8"}},
       {}},
      {"empty body", "", true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stats stats;
    MasterPlaylist mpl("http://h/master.m3u8", nullptr, 0, &stats, 0);
    // The stale entry is marked invalid and must be gone after every case, failing ones and the
    // empty body included, so the size check proves each parse clears the list before filling it.
    mpl.variants.push_back({1, "http://old", true});  // every parse starts afresh
    // Capture starts after construction, so only lines written by parse_playlist are compared.
    LogCapture cap;
    EXPECT_EQ(mpl.parse_playlist(&c.text), c.ok);
    // ASSERT rather than EXPECT, so the loop below never indexes past the parsed list.
    ASSERT_EQ(mpl.variants.size(), c.variants.size());
    for (size_t i = 0; i < c.variants.size(); ++i) {
      EXPECT_EQ(mpl.variants[i].bandwidth, c.variants[i].bandwidth) << i;
      EXPECT_EQ(mpl.variants[i].url, c.variants[i].url) << i;
      EXPECT_FALSE(mpl.variants[i].invalid) << i;
    }
    EXPECT_EQ(cap.err(), c.err);
    // No master case in this table writes to standard output; only the media-playlist-as-master
    // test further down expects an output line.
    EXPECT_TRUE(cap.out().empty());
  }
}

// Expected chunk: last is set only on the final chunk of a playlist that has an end tag. An empty
// key_url means no key is in force, and an empty iv means the key line gave no valid IV.
struct ExpChunk {
  uint64_t seq;
  std::string url;
  bool last;
  std::string key_url;
  std::string iv;
};

struct MediaCase {
  const char* name;
  std::string text;
  bool ok;
  uint32_t target_duration;  // the playlist starts this case with 7
  std::vector<ExpChunk> chunks;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

// The 16-byte binary forms of the two hex IVs in the key lines. The explicit length is required
// because kIv1 starts with a NUL byte and kIv2 ends with one, and the C-string constructor would
// stop at the first NUL.
const std::string kIv1("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
const std::string kIv2("\xff\xee\xdd\xcc\xbb\xaa\x99\x88\x77\x66\x55\x44\x33\x22\x11\x00", 16);

TEST(VariantPlaylistParse, Table) {
  const std::vector<MediaCase> cases = {
      {"worked example",
       "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:1200\n#EXTINF:6.0,\n"
       "http://h/1200.ts\n#EXT-X-KEY:METHOD=AES-128,URI=\"http://k/1\"\n#EXTINF:6.0,\n"
       "http://h/1201.ts\n#EXT-X-ENDLIST\n",
       true, 6,
       {{1200, "http://h/1200.ts", false, "", ""}, {1201, "http://h/1201.ts", true, "http://k/1", ""}},
       {"key url: http://k/1"},
       {}},
      {"CR LF, no sequence tag, fractional target duration",
       "#EXTM3U\r\n#EXT-X-TARGETDURATION:10.5\r\n#EXTINF:10.5,\r\n http://h/a.ts \r\n"
       "\r\nhttp://h/b.ts\r\nhttp://h/c.ts",
       true, 10,
       {{0, "http://h/a.ts", false, "", ""}, {1, "http://h/b.ts", false, "", ""},
        {2, "http://h/c.ts", false, "", ""}},
       {},
       {}},
      {"media sequence 57, renumbered in the middle, target duration kept",
       "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:57\nhttp://h/a.ts\nhttp://h/b.ts\n"
       "#EXT-X-MEDIA-SEQUENCE:100\nhttp://h/c.ts\n",
       true, 7,
       {{57, "http://h/a.ts", false, "", ""}, {58, "http://h/b.ts", false, "", ""},
        {100, "http://h/c.ts", false, "", ""}},
       {},
       {}},
      {"end list before the segments: they all belong, the final one is last",
       "#EXTM3U\n#EXT-X-ENDLIST\nhttp://h/a.ts\nhttp://h/b.ts\n", true, 7,
       {{0, "http://h/a.ts", false, "", ""}, {1, "http://h/b.ts", true, "", ""}},
       {},
       {}},
      {"end list between segments, given twice: the segments after it are kept",
       "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:5\n#EXTINF:4,\nhttp://h/a.ts\n#EXT-X-ENDLIST\n"
       "#EXTINF:4,\nhttp://h/b.ts\n#EXT-X-ENDLIST\n#EXT-X-KEY:METHOD=AES-128,URI=\"/k\"\n"
       "#EXTINF:4,\nc.ts\n",
       true, 7,
       {{5, "http://h/a.ts", false, "", ""}, {6, "http://h/b.ts", false, "", ""},
        {7, "http://h/c.ts", true, "http://h/k", ""}},
       {"key url: http://h/k"},
       {}},
      {"end list and no segment marks nothing", "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-ENDLIST\n",
       true, 4, {}, {}, {}},
      {"IV after the URI, then before it; key applies until the next key line",
       "#EXTM3U\n"
       "#EXT-X-KEY:METHOD=AES-128,URI=\"http://k/1\",IV=0x000102030405060708090a0b0c0d0e0f\n"
       "http://h/a.ts\nhttp://h/b.ts\n"
       "#EXT-X-KEY:METHOD=AES-128,IV=0XFFEEDDCCBBAA99887766554433221100,URI=\"http://k/2?x=1\"\r\n"
       "http://h/c.ts\n",
       true, 7,
       {{0, "http://h/a.ts", false, "http://k/1", kIv1}, {1, "http://h/b.ts", false, "http://k/1", kIv1},
        {2, "http://h/c.ts", false, "http://k/2?x=1", kIv2}},
       {"key url: http://k/1", "key url: http://k/2?x=1"},
       {}},
      {"IV that is not 0x and 32 hex digits gives the zero vector",
       "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"http://k/1\",IV=0x0001\nhttp://h/a.ts\n"
       "#EXT-X-KEY:METHOD=AES-128,URI=\"http://k/1\",IV=0x000102030405060708090a0b0c0d0eZZ\n"
       "http://h/b.ts\n",
       true, 7,
       {{0, "http://h/a.ts", false, "http://k/1", ""}, {1, "http://h/b.ts", false, "http://k/1", ""}},
       {"key url: http://k/1", "key url: http://k/1"},
       {}},
      {"METHOD=NONE and a key line without URI end encryption",
       "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"http://k/1\",IV=0x000102030405060708090a0b0c0d0e0f\n"
       "http://h/a.ts\n#EXT-X-KEY:METHOD=NONE\nhttp://h/b.ts\n"
       "#EXT-X-KEY:METHOD=AES-128,URI=\"http://k/1\"\nhttp://h/c.ts\n"
       "#EXT-X-KEY:METHOD=AES-128\nhttp://h/d.ts\n",
       true, 7,
       {{0, "http://h/a.ts", false, "http://k/1", kIv1}, {1, "http://h/b.ts", false, "", ""},
        {2, "http://h/c.ts", false, "http://k/1", ""}, {3, "http://h/d.ts", false, "", ""}},
       {"key url: http://k/1", "key url: ", "key url: http://k/1", "key url: "},
       {}},
      {"unquoted URI runs to the comma or the line end; quoted URI keeps its commas",
       "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=http://k/2,IV=0x000102030405060708090a0b0c0d0e0f\n"
       "http://h/a.ts\n#EXT-X-KEY:METHOD=AES-128,URI=http://k/3\r\nhttp://h/b.ts\n"
       "#EXT-X-KEY:METHOD=AES-128,URI=\"http://k/a,b\",KEYFORMAT=\"identity\"\nhttp://h/c.ts\n",
       true, 7,
       {{0, "http://h/a.ts", false, "http://k/2", kIv1}, {1, "http://h/b.ts", false, "http://k/3", ""},
        {2, "http://h/c.ts", false, "http://k/a,b", ""}},
       {"key url: http://k/2", "key url: http://k/3", "key url: http://k/a,b"},
       {}},
      {"relative segment and key URIs resolve against the playlist's URL",
       "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"keys/k1?x=1\"\nseg1.ts\nsub/seg2.ts?t=1\n"
       "#EXT-X-KEY:METHOD=NONE\n/abs/seg3.ts\n",
       true, 7,
       {{0, "http://h/seg1.ts", false, "http://h/keys/k1?x=1", ""},
        {1, "http://h/sub/seg2.ts?t=1", false, "http://h/keys/k1?x=1", ""},
        {2, "http://h/abs/seg3.ts", false, "", ""}},
       {"key url: http://h/keys/k1?x=1", "key url: "},
       {}},
      {"not a playlist leaves the queue empty", "EXTM3U\nhttp://h/a.ts\n", false, 7, {}, {},
       {"This is not m3u playlist!"}},
      {"empty body", "", true, 7, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VariantPlaylist vp("http://h/v.m3u8");
    // A freshly built VariantPlaylist starts with a target duration of 1.
    EXPECT_EQ(vp.target_duration, 1u);
    // Set to 7 so that cases without a TARGETDURATION tag show the parser leaves the field
    // unchanged rather than resetting it.
    vp.target_duration = 7;
    // The stale chunk numbered 999 must vanish on every parse, even the refused one, which must
    // leave the queue empty.
    vp.chunks.push_back(Chunk{999, "http://old", false, "", ""});
    LogCapture cap;
    EXPECT_EQ(vp.parse_playlist(&c.text), c.ok);
    EXPECT_EQ(vp.url, "http://h/v.m3u8");
    EXPECT_EQ(vp.target_duration, c.target_duration);
    ASSERT_EQ(vp.chunks.size(), c.chunks.size());
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      const Chunk& got = vp.chunks[i];
      EXPECT_EQ(got.seq, c.chunks[i].seq) << i;
      EXPECT_EQ(got.url, c.chunks[i].url) << i;
      EXPECT_EQ(got.last, c.chunks[i].last) << i;
      EXPECT_EQ(got.key_url, c.chunks[i].key_url) << i;
      EXPECT_EQ(got.iv, c.chunks[i].iv) << i;
    }
    // Each key line logs one "key url: " line to standard output, with the resolved URI or nothing
    // after the colon when the line ends encryption.
    EXPECT_EQ(cap.out(), c.out);
    EXPECT_EQ(cap.err(), c.err);
  }
}

// After a redirect the URIs follow the playlist to where it was found; a
// placeholder host stays in them for the cache map to replace.
TEST(PlaylistParse, RelativeUrisFollowTheBaseUrl) {
  const std::string master = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n../v/index.m3u8\n";
  const std::string media = "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"/k\"\nseg1.ts\n";
  // Each row gives url, base_url and the expected variant, segment and key URIs. In the first row
  // ../v/index.m3u8 is resolved against the base path /b/c/, and its query ?tok=1 does not carry
  // over. In the other rows base_url is empty, so the hosts ~ and @ in url are kept unchanged.
  const std::vector<std::vector<std::string>> cases = {
      // url, base_url, variant, segment, key
      {"http://h/a/master.m3u8", "http://edge:81/b/c/master.m3u8?tok=1",
       "http://edge:81/b/v/index.m3u8", "http://edge:81/b/c/seg1.ts", "http://edge:81/k"},
      {"http://~/ch1/hls/master.m3u8", "", "http://~/ch1/v/index.m3u8", "http://~/ch1/hls/seg1.ts",
       "http://~/k"},
      {"http://@/ch1/hls/index.m3u8", "", "http://@/ch1/v/index.m3u8", "http://@/ch1/hls/seg1.ts",
       "http://@/k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0] + " " + c[1]);
    LogCapture cap;
    Stats stats;
    MasterPlaylist mpl(c[0], nullptr, 0, &stats, 0);
    // Must be set before parse_playlist, because URIs are resolved while the text is read.
    mpl.base_url = c[1];
    ASSERT_TRUE(mpl.parse_playlist(&master));
    ASSERT_EQ(mpl.variants.size(), 1u);
    EXPECT_EQ(mpl.variants[0].url, c[2]);
    // The variant parser resolves segment and key URIs by the same rule as the master parser, so
    // both get the same url and base_url.
    VariantPlaylist vp(c[0]);
    vp.base_url = c[1];
    ASSERT_TRUE(vp.parse_playlist(&media));
    ASSERT_EQ(vp.chunks.size(), 1u);
    EXPECT_EQ(vp.chunks[0].url, c[3]);
    EXPECT_EQ(vp.chunks[0].key_url, c[4]);
  }
}

// Parsing a, then b, then a into one object must give the same result as parsing a once. Sequence
// numbers therefore carry no state from earlier parses: the final parse yields 5 and 6, not a
// continuation of b's 0 to 2.
TEST(VariantPlaylistParse, SameTextGivesSameSequenceNumbersEveryTime) {
  const std::string a = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:5\nhttp://h/5.ts\nhttp://h/6.ts\n";
  const std::string b = "#EXTM3U\nhttp://h/x.ts\nhttp://h/y.ts\nhttp://h/z.ts\n";
  VariantPlaylist vp("u");
  // Return values are not checked here; only the state left by the final parse matters.
  for (const std::string* text : {&a, &b, &a}) vp.parse_playlist(text);
  ASSERT_EQ(vp.chunks.size(), 2u);
  EXPECT_EQ(vp.chunks[0].seq, 5u);
  EXPECT_EQ(vp.chunks[1].seq, 6u);
}

// What a segment needs besides its URL: a byte range, an init section with
// the key that was in force at the map line, a gap mark.
struct Shape {
  uint64_t seq;
  std::string url;
  std::string range;  // "length@offset", empty: whole resource
  std::string map;    // "url length@offset key", empty: none
  // True when a GAP tag came directly before this segment.
  bool gap;
};

// Renders a byte range as "length@offset", for example length 30 at offset 150 gives "30@150". It
// gives an empty string when has is false, so a segment without a range compares equal to "".
std::string range_text(bool has, const ByteRange& r) {
  return has ? std::to_string(r.length) + "@" + std::to_string(r.offset) : std::string();
}

// Builds "url range key" from an init section, leaving out each missing part: an empty url means
// no map, and the key appears only when one was in force at the map line.
std::string map_text(const InitSection& m) {
  if (m.url.empty()) return std::string();
  std::string s = m.url;
  if (m.has_range) s += " " + range_text(true, m.range);
  if (!m.key_url.empty()) s += " " + m.key_url;
  return s;
}

struct ShapeCase {
  const char* name;
  std::string text;
  std::vector<Shape> chunks;
};

TEST(VariantPlaylistParse, RangesMapsGapsAndOtherTags) {
  // Byte-range trace: 100@0 on all.ts, then a bare 50 on all.ts continues at 100, giving 50@100. A
  // bare 70 on other.ts starts at 0. A bare 30 on all.ts continues from 150 (100 + 50) even though
  // other.ts came in between. An explicit offset such as 10@1000 always wins. For the map, k1 is
  // in force at the map line, so the later k2 does not change the map's key.
  const std::vector<ShapeCase> cases = {
      {"byte ranges: explicit offsets, omitted ones continue the same URI only",
       "#EXTM3U\n#EXT-X-BYTERANGE:100@0\nall.ts\n#EXT-X-BYTERANGE:50\nall.ts\n"
       "#EXT-X-BYTERANGE:70\nother.ts\n#EXT-X-BYTERANGE:30\r\nall.ts\nplain.ts\n"
       "#EXT-X-BYTERANGE:10@1000\nall.ts\n",
       {{0, "http://h/all.ts", "100@0", "", false},
        {1, "http://h/all.ts", "50@100", "", false},
        {2, "http://h/other.ts", "70@0", "", false},
        {3, "http://h/all.ts", "30@150", "", false},
        {4, "http://h/plain.ts", "", "", false},
        {5, "http://h/all.ts", "10@1000", "", false}}},
      {"map applies until the next map; it keeps the key of its own line",
       "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\na.m4s\n"
       "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n#EXT-X-MAP:URI=\"init2.mp4\",BYTERANGE=\"720@0\"\n"
       "#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\nb.m4s\n#EXT-X-BYTERANGE:900@720\ninit2.mp4\n",
       {{0, "http://h/a.m4s", "", "http://h/init.mp4", false},
        {1, "http://h/b.m4s", "", "http://h/init2.mp4 720@0 http://h/k1", false},
        {2, "http://h/init2.mp4", "900@720", "http://h/init2.mp4 720@0 http://h/k1", false}}},
      {"a gap marks only the next segment",
       "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:3\n#EXTINF:4,\n#EXT-X-GAP\na.ts\nb.ts\n",
       {{3, "http://h/a.ts", "", "", true}, {4, "http://h/b.ts", "", "", false}}},
      {"low-latency, date and other tags are ignored; indented tags are tags",
       "#EXTM3U\n#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=1.0\n"
       "#EXT-X-PART-INF:PART-TARGET=0.33\n#EXT-X-PROGRAM-DATE-TIME:2024-01-01T00:00:00Z\n"
       "#EXT-X-DATERANGE:ID=\"a,b\",START-DATE=\"2024-01-01T00:00:00Z\",X-COM=\"u,v\"\n"
       "#EXT-X-SKIP:SKIPPED-SEGMENTS=3\n#EXT-X-DISCONTINUITY\n  #EXTINF:2.0,\na.ts\n"
       "#EXT-X-PART:DURATION=0.33,URI=\"a.1.m4s\"\n\t#EXT-X-GAP\nb.ts\n"
       "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"b.1.m4s\"\n"
       "#EXT-X-RENDITION-REPORT:URI=\"../o.m3u8\",LAST-MSN=5\n",
       {{0, "http://h/a.ts", "", "", false}, {1, "http://h/b.ts", "", "", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture cap;
    VariantPlaylist vp("http://h/v.m3u8");
    EXPECT_TRUE(vp.parse_playlist(&c.text));
    ASSERT_EQ(vp.chunks.size(), c.chunks.size());
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      const Chunk& got = vp.chunks[i];
      EXPECT_EQ(got.seq, c.chunks[i].seq) << i;
      EXPECT_EQ(got.url, c.chunks[i].url) << i;
      EXPECT_EQ(range_text(got.has_range, got.range), c.chunks[i].range) << i;
      EXPECT_EQ(map_text(got.map), c.chunks[i].map) << i;
      EXPECT_EQ(got.gap, c.chunks[i].gap) << i;
    }
    // None of these shapes, the ignored low-latency and date tags included, may produce an error
    // line.
    EXPECT_TRUE(cap.err().empty());
  }
}

// One key scenario: err holds the single expected error line, and key_url is the key expected on
// the second segment when the variant is playable.
struct KeyCase {
  const char* name;
  std::string keys;  // key lines before the two segments
  std::string err;   // empty: playable
  std::string key_url;
};

// Segments that cannot be decrypted make the whole variant unplayable, so
// that no ciphertext ever reaches the player as media.
TEST(VariantPlaylistParse, EncryptionThatCannotBeUndoneMakesTheVariantUnplayable) {
  const std::string skd = "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k1\","
                          "KEYFORMAT=\"com.apple.streamingkeydelivery\",KEYFORMATVERSIONS=\"1\"\n";
  const std::string aes_drm = "#EXT-X-KEY:METHOD=AES-128,URI=\"skd://k1\","
                              "KEYFORMAT=\"com.apple.streamingkeydelivery\"\n";
  const std::string identity = "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",KEYFORMAT=\"identity\"\n";
  // Appended to every failure message, after the method or key format that could not be handled.
  const std::string unplayable = " segments - variant unplayable";
  // Failure rules traced: any method other than AES-128 or NONE fails and is named by METHOD, even
  // SAMPLE-AES without a URI. AES-128 under a DRM key format fails and is named by KEYFORMAT,
  // unless an identity key line is also present, in either order, and that key is then used. NONE
  // after SAMPLE-AES with no segment in between leaves the variant playable.
  const std::vector<KeyCase> cases = {
      {"SAMPLE-AES", "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n",
       "cannot decrypt METHOD=SAMPLE-AES" + unplayable, ""},
      {"SAMPLE-AES-CTR", "#EXT-X-KEY:METHOD=SAMPLE-AES-CTR,URI=\"k\"\n",
       "cannot decrypt METHOD=SAMPLE-AES-CTR" + unplayable, ""},
      {"SAMPLE-AES without URI", "#EXT-X-KEY:METHOD=SAMPLE-AES\n",
       "cannot decrypt METHOD=SAMPLE-AES" + unplayable, ""},
      {"skd key", skd, "cannot decrypt METHOD=SAMPLE-AES" + unplayable, ""},
      {"AES-128 under a DRM key format", aes_drm,
       "cannot decrypt KEYFORMAT=com.apple.streamingkeydelivery" + unplayable, ""},
      {"an unknown method", "#EXT-X-KEY:METHOD=AES-256,URI=\"k\"\n",
       "cannot decrypt METHOD=AES-256" + unplayable, ""},
      {"identity beside a DRM format, either order", identity + aes_drm, "", "http://h/k"},
      {"DRM format then identity", aes_drm + identity, "", "http://h/k"},
      {"NONE after SAMPLE-AES before any segment", skd + "#EXT-X-KEY:METHOD=NONE\n", "", ""},
      {"identity written out", identity, "", "http://h/k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two segments follow the key lines, so any failing key would have been applied to at least
    // one segment.
    const std::string text = "#EXTM3U\n" + c.keys + "#EXTINF:4,\na.ts\nb.ts\n";
    LogCapture cap;
    VariantPlaylist vp("http://h/v.m3u8");
    // parse_playlist returns true exactly when no error is expected.
    EXPECT_EQ(vp.parse_playlist(&text), c.err.empty());
    if (c.err.empty()) {
      ASSERT_EQ(vp.chunks.size(), 2u);
      EXPECT_EQ(vp.chunks[1].key_url, c.key_url);
      EXPECT_TRUE(cap.err().empty());
    } else {
      // A failed variant keeps no chunks at all, not just the ones under the bad key.
      EXPECT_TRUE(vp.chunks.empty());
      EXPECT_EQ(cap.err(), std::vector<std::string>{c.err});
    }
  }
  // A map read under such a key is as unusable as a segment; a gap segment is never fetched.
  const std::vector<std::pair<std::string, bool>> more = {
      {"#EXTM3U\n" + skd + "#EXT-X-MAP:URI=\"i.mp4\"\n#EXT-X-KEY:METHOD=NONE\na.m4s\n", false},
      {"#EXTM3U\na.ts\n" + skd + "#EXT-X-GAP\nb.ts\n#EXT-X-KEY:METHOD=NONE\nc.ts\n", true},
  };
  for (const auto& m : more) {
    SCOPED_TRACE(m.first);
    LogCapture cap;
    VariantPlaylist vp("http://h/v.m3u8");
    EXPECT_EQ(vp.parse_playlist(&m.first), m.second);
    EXPECT_EQ(vp.chunks.empty(), !m.second);
  }
}

// A text with segments but no stream lines, given to the master parser, becomes one variant with
// the playlist's own url and bandwidth 0, plus one output line. The second text also checks CR LF
// line ends and an indented EXTINF.
TEST(MasterPlaylistParse, MediaPlaylistGivenAsMasterIsItsOwnOnlyVariant) {
  const std::vector<std::string> media = {
      "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nseg0.ts\n#EXTINF:4,\nseg1.ts\n",
      "#EXTM3U\r\n#EXT-X-VERSION:7\r\n#EXT-X-MAP:URI=\"init.mp4\"\r\n  #EXTINF:4.000,\r\n"
      "seg0.m4s\r\n",
  };
  for (const auto& text : media) {
    SCOPED_TRACE(text);
    Stats stats;
    MasterPlaylist mpl("http://h/live/index.m3u8?t=1", nullptr, 0, &stats, 0);
    // The base URL differs on purpose: the single variant must use url, query included, not
    // base_url.
    mpl.base_url = "http://edge/live/index.m3u8";
    LogCapture cap;
    EXPECT_TRUE(mpl.parse_playlist(&text));
    ASSERT_EQ(mpl.variants.size(), 1u);
    EXPECT_EQ(mpl.variants[0].url, "http://h/live/index.m3u8?t=1");
    EXPECT_EQ(mpl.variants[0].bandwidth, 0u);
    EXPECT_EQ(cap.out(),
              std::vector<std::string>{"media playlist given - one variant of unknown bandwidth"});
  }
}

TEST(MasterPlaylistParse, RenditionsAndVariantAttributesAreKept) {
  const std::string text =
      "#EXTM3U\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"English, main\",LANGUAGE=\"en\","
      "DEFAULT=YES,AUTOSELECT=YES,URI=\"audio/en.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"Muxed\",DEFAULT=NO\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1280000,AVERAGE-BANDWIDTH=1000000,"
      "CODECS=\"avc1.4d401f,mp4a.40.2\",RESOLUTION=1280x720,AUDIO=\"aac\"\nv/720.m3u8\n";
  // No Stats object is passed here; this test only reads the parsed attributes and never streams.
  MasterPlaylist mpl("http://h/m.m3u8", nullptr, 0, nullptr, 0);
  ASSERT_TRUE(mpl.parse_playlist(&text));
  ASSERT_EQ(mpl.variants.size(), 1u);
  const PlaylistVariantDef& v = mpl.variants[0];
  EXPECT_EQ(v.bandwidth, 1280000u);
  EXPECT_EQ(v.average_bandwidth, 1000000u);
  EXPECT_EQ(v.codecs, "avc1.4d401f,mp4a.40.2");
  EXPECT_EQ(v.resolution, "1280x720");
  EXPECT_EQ(v.audio, "aac");
  ASSERT_EQ(mpl.renditions.size(), 2u);
  const MediaRendition& a = mpl.renditions[0];
  // The quoted NAME keeps its comma, and the relative rendition URI resolves against the playlist
  // URL.
  EXPECT_EQ(a.type + "|" + a.group_id + "|" + a.name + "|" + a.language + "|" + a.url,
            "AUDIO|aac|English, main|en|http://h/audio/en.m3u8");
  EXPECT_TRUE(a.is_default && a.autoselect);
  // A rendition without a URI keeps an empty url, and DEFAULT=NO parses as false.
  EXPECT_TRUE(mpl.renditions[1].url.empty());
  EXPECT_FALSE(mpl.renditions[1].is_default);
}

}  // namespace
