#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "remux/remux.h"
#include "support/media_tools.h"
#include "support/remux_feed.h"
#include "support/ts_check.h"
#include "tsfix/ts_packet.h"

namespace {

constexpr size_t kTs = 188;

const uint8_t* bytes_of(const std::string& s, size_t at = 0) {
  return reinterpret_cast<const uint8_t*>(s.data() + at);
}

// A packet with the PID of `head` (its first 4 bytes) whose adaptation field
// stuffs `payload` out to the packet's size.
std::string stuffed(std::string head, bool unit_start, unsigned cc, const std::string& payload) {
  head[1] = static_cast<char>(unit_start ? head[1] | 0x40 : head[1] & ~0x40);
  head[3] = static_cast<char>(0x30 | (cc & 15));
  const size_t stuff = kTs - 5 - payload.size();
  return head + static_cast<char>(stuff) + '\0' + std::string(stuff - 1, '\xff') + payload;
}

// The segment with the second TS packet of each video PES that it fills cut
// in two, the second half starting a PES of its own without timestamps, as
// encoders that bound their PES packets send large frames; the PES before is
// made unbounded so that it may end there. `splits` counts the cuts.
std::string split_video_pes(const std::string& ts, unsigned pid, int* splits) {
  constexpr size_t kCut = 100;  // payload bytes left in the first half
  std::string out;
  unsigned shift = 0;
  bool second = false;
  for (size_t at = 0; at + kTs <= ts.size(); at += kTs) {
    std::string p = ts.substr(at, kTs);
    const TsHead h = ts_head(ts, at);
    if (h.pid != pid) {
      out += p;
      continue;
    }
    const size_t payload = tsfix::payload_offset(bytes_of(p));
    tsfix::set_cc(reinterpret_cast<uint8_t*>(&p[0]), h.cc + shift);
    if (h.unit_start && p.compare(payload, 4, std::string("\0\0\1\xe0", 4)) == 0) {
      p[payload + 4] = p[payload + 5] = 0;
    }
    const std::string data = p.substr(4);
    // Only a packet that is all payload, cut where its second half does not
    // open with what could be a start code.
    if (!second || payload != 4 || (data[kCut] == 0 && data[kCut + 1] == 0)) {
      second = h.unit_start;
      out += p;
      continue;
    }
    second = false;
    ++*splits;
    const std::string head = p.substr(0, 4);
    const std::string first = stuffed(head, false, h.cc + shift, data.substr(0, kCut));
    const std::string next =
        stuffed(head, true, h.cc + ++shift, std::string("\0\0\1\xe0\0\0\x80\0\0", 9) + data.substr(kCut));
    out += first + next;
  }
  return out;
}

struct Source {
  const char* name;
  std::vector<std::string> codec;
  // The library's HEVC frames take the zero that opens the next frame's
  // four-byte start code; unparsed, the PES packets keep the source's bounds,
  // so there the frames are compared, not the bytes.
  bool same_bytes;
};

const Source kSources[] = {
    {"h264 with B-frames", {"libx264", "-preset", "veryfast", "-bf", "3"}, true},
    {"h264 open GOP (recovery points)",
     {"libx264", "-preset", "veryfast", "-x264-params", "open-gop=1"}, true},
    {"mpeg2 with B-frames", {"mpeg2video", "-bf", "2"}, true},
    {"hevc", {"libx265", "-preset", "ultrafast", "-x265-params", "log-level=none"}, false},
};

// "" when both streams are the same, or (`same_bytes` off) carry the same
// video frames with the same times and flags; else where they differ.
std::string difference(const std::string& got, const std::string& want, bool same_bytes,
                       const std::string& dir) {
  if (got == want) return "";
  if (same_bytes) return std::to_string(got.size()) + " bytes against " + std::to_string(want.size());
  put_file(dir + "/got.ts", got);
  put_file(dir + "/want.ts", want);
  return first_difference(packet_hashes(dir + "/got.ts", "0:v"), packet_hashes(dir + "/want.ts", "0:v"));
}

// Video segments after the first go without the library's parser; what comes
// out must be what its parser makes of them, byte for byte (packet bounds,
// timestamps, key-frame flags and so where the muxer marks random access),
// also where frames are split over PES packets.
TEST(RemuxUnparsed, GivesTheBytesOfTheParsedStream) {
  if (!media_tools_available()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  ScratchDir dir;
  RemuxOptions parsed;
  parsed.unparsed_video = false;
  for (const Source& s : kSources) {
    SCOPED_TRACE(s.name);
    HlsSourceSpec spec;
    spec.seconds = 8;
    spec.video_bitrate = "600k";
    spec.video_codec = s.codec;
    const std::string path = dir.path + "/" + std::to_string(&s - kSources);
    ASSERT_EQ(make_hls_source(path, spec), "");
    const TrackFiles video = track_of(read_media_playlist(path + "/video"));
    const TrackFiles audio = track_of(read_media_playlist(path + "/aud"));
    ASSERT_EQ(video.segments.size(), 4u);
    std::vector<Feed> feeds = presentation_order(video, audio);

    const Remuxed want = remux_feeds(feeds, false, parsed);
    const Remuxed got = remux_feeds(feeds);
    EXPECT_EQ(want.video.unparsed, 0u);
    EXPECT_EQ(got.video.unparsed, 3u);
    ASSERT_GT(want.stream.size(), 100000u);
    EXPECT_EQ(difference(got.stream, want.stream, s.same_bytes, path), "");
    EXPECT_EQ(check_ts(reinterpret_cast<const uint8_t*>(got.stream.data()), got.stream.size()).cc_errors, 0u);

    int splits = 0;
    for (Feed& f : feeds)
      if (f.track == RemuxTrack::video) f.bytes = split_video_pes(f.bytes, 0x100, &splits);
    EXPECT_GT(splits, 20);
    const Remuxed split_want = remux_feeds(feeds, false, parsed);
    const Remuxed split_got = remux_feeds(feeds);
    EXPECT_EQ(split_got.video.unparsed, 3u);
    EXPECT_EQ(difference(split_got.stream, split_want.stream, s.same_bytes, path), "");
    // The parser joins the halves again: the same frames as unsplit.
    EXPECT_TRUE(split_want.stream == want.stream);
  }
}

// A segment of the source's tables, then one PES with the timestamps of the
// real segment's first and PES packets of `bytes` junk that begins no frame.
std::string junk_segment(const std::string& real, size_t bytes) {
  std::string out;
  size_t at = 0;
  for (; at + kTs <= real.size() && ts_head(real, at).pid != 0x100; at += kTs) out += real.substr(at, kTs);
  std::string first = real.substr(at, kTs);
  const size_t pes = tsfix::payload_offset(bytes_of(first));
  first[pes + 4] = first[pes + 5] = 0;
  const size_t payload = pes + 9 + static_cast<uint8_t>(first[pes + 8]);
  std::fill(first.begin() + payload, first.end(), '\x55');
  out += first;
  unsigned cc = first[3] & 15;
  for (size_t n = 0; n < bytes; n += 184) {
    const bool start = n % (350 * 184) == 0;
    std::string p("\x47\x01\x00", 3);
    if (start) p[1] = 0x41;
    p += static_cast<char>(0x10 | (++cc & 15));
    if (start) p += std::string("\0\0\1\xe0\0\0\x80\0\0", 9);
    p += std::string(kTs - p.size(), '\x55');
    out += p;
  }
  return out;
}

// The largest PES payload of `pid` in a stream.
size_t largest_pes(const std::string& ts, unsigned pid) {
  size_t largest = 0, cur = 0;
  for (size_t at = 0; at + kTs <= ts.size(); at += kTs) {
    const TsHead h = ts_head(ts, at);
    if (h.pid != pid) continue;
    const size_t payload = tsfix::payload_offset(bytes_of(ts, at));
    if (!payload) continue;
    if (h.unit_start) cur = 0;
    cur += kTs - payload;
    largest = std::max(largest, cur);
  }
  return largest;
}

// Pieces that never begin a frame are not joined without end: a segment of
// them is not held whole.
TEST(RemuxUnparsed, JoinsPiecesOfAFrameOnlyUpToABound) {
  if (!media_tools_available()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  ScratchDir dir;
  HlsSourceSpec spec;
  spec.seconds = 8;
  ASSERT_EQ(make_hls_source(dir.path, spec), "");
  const TrackFiles video = track_of(read_media_playlist(dir.path + "/video"));
  const TrackFiles audio = track_of(read_media_playlist(dir.path + "/aud"));
  std::vector<Feed> feeds = presentation_order(video, audio);
  const size_t junk = 11u << 20;
  for (Feed& f : feeds)
    if (f.track == RemuxTrack::video && f.seq == 1) f.bytes = junk_segment(f.bytes, junk);
  const Remuxed r = remux_feeds(feeds);
  EXPECT_EQ(r.video.segments, 4u);
  EXPECT_EQ(r.video.unparsed, 3u);
  const size_t largest = largest_pes(r.stream, 0x100);
  // One frame joined up to the bound (the PES header counted in), not the 11 MiB.
  EXPECT_GE(largest, (8u << 20) - 350 * 184);
  EXPECT_LE(largest, (8u << 20) + 64);
}

}  // namespace
