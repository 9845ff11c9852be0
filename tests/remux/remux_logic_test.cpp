/*
 * Tests the remux parts that run without the media libraries: the Timeline that moves each track's
 * source times onto one output clock, the Interleaver that decides when held packets may leave,
 * the ID3 reader that finds a packed-audio segment's transport timestamp, and the SegmentInput
 * that hands segments from a writer thread to a reader thread. The timeline cases are tables of
 * steps run against one fresh Timeline each, so that a packet told to wait can be mapped again
 * later with the same times. The other tests drive their object directly and check what comes out
 * after each call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "remux/id3_timestamp.h"
#include "remux/interleaver.h"
#include "remux/segment_input.h"
#include "remux/timeline.h"
#include "support/hls_fixture.h"
#include "support/media_tools.h"

namespace {

// Short names so the case tables stay readable; W is the value the wrap cases add once the clock
// passes it.
constexpr int64_t N = kNoTimestamp;
constexpr int64_t W = kTsClockWrap;

// One step on a timeline of two tracks: a packet with what must become of it,
// a discontinuity, the end of a track, or the packet that last had to wait
// mapped again.
enum Kind { PKT, DISC, END, AGAIN };
// The want_ fields are checked only when the result is MAPPED; for AGAIN the times come from the
// track's waiting step.
struct Step {
  Kind kind;
  int track;
  int64_t dts, pts, duration;
  Timeline::Result result;
  int64_t want_dts, want_pts;
};
Step pkt(int track, int64_t dts, int64_t pts, int64_t dur, int64_t want_dts, int64_t want_pts) {
  return {PKT, track, dts, pts, dur, Timeline::MAPPED, want_dts, want_pts};
}
// The loop keeps this step per track so a later again() can replay its times.
Step waits(int track, int64_t dts, int64_t pts, int64_t dur) {
  return {PKT, track, dts, pts, dur, Timeline::WAIT, 0, 0};
}
Step again(int track, int64_t want_dts, int64_t want_pts) {
  return {AGAIN, track, 0, 0, 0, Timeline::MAPPED, want_dts, want_pts};
}
// Duration 0: a dropped packet's duration never matters to these cases.
Step dropped(int track, int64_t dts, int64_t pts) {
  return {PKT, track, dts, pts, 0, Timeline::DROPPED, 0, 0};
}
Step disc(int track) { return {DISC, track, 0, 0, 0, Timeline::MAPPED, 0, 0}; }
Step end(int track) { return {END, track, 0, 0, 0, Timeline::MAPPED, 0, 0}; }

TEST(RemuxTimeline, MapsSourceTimesOntoTheOutputClock) {
  struct Case {
    const char* name;
    bool wraps;
    std::vector<Step> steps;
  };
  // Worked example, second case: the output start is 126000 and track 1 comes first at -1024, so
  // every track is shifted by 127024, and track 0's waiting 0/7200 becomes 127024/134224.
  const std::vector<Case> cases = {
      {"times past the lowest start are copied once both tracks have shown up",
       true,
       {waits(0, 900000, 903600, 3600), pkt(1, 899000, 899000, 1920, 899000, 899000),
        again(0, 900000, 903600), pkt(0, 903600, 907200, 3600, 903600, 907200)}},
      {"an early source moves to the lowest start, every track alike",
       false,
       {waits(0, 0, 7200, 3600), pkt(1, -1024, -1024, 1920, 126000, 126000),
        again(0, 127024, 134224)}},
      {"a track that has ended is not waited for",
       false,
       {end(1), pkt(0, 0, 7200, 3600, 126000, 133200)}},
      {"the 33-bit clock runs on past its wrap",
       true,
       {end(1), pkt(0, W - 3600, W - 3600, 3600, W - 3600, W - 3600), pkt(0, 0, 3600, 3600, W, W + 3600),
        pkt(0, 3600, 3600, 3600, W + 3600, W + 3600)}},
      {"a start the demuxer unwrapped below zero is taken as the clock shows it",
       true,
       {end(1), pkt(0, -3600, -3600, 3600, W - 3600, W - 3600), pkt(0, 0, 0, 3600, W, W)}},
      {"a presentation time past the wrap belongs after its decode time",
       true,
       {end(1), pkt(0, W - 3600, 3600, 3600, W - 3600, W + 3600)}},
      {"a clock that does not wrap is not unwrapped",
       false,
       {end(1), pkt(0, W - 3600, W - 3600, 3600, W - 3600, W - 3600), dropped(0, 0, 0)}},
      {"packets that do not move forward are dropped",
       true,
       {end(1), pkt(0, 200000, 200000, 3600, 200000, 200000), dropped(0, 200000, 203600),
        dropped(0, 196400, 196400), pkt(0, 203600, 203600, 3600, 203600, 203600)}},
      {"packets without times follow the one before",
       true,
       {end(0), pkt(1, 200000, 200000, 1920, 200000, 200000), pkt(1, N, N, 1920, 201920, 201920),
        pkt(1, N, 205760, 1920, 205760, 205760)}},
      {"a track cannot follow before its first time",
       true,
       {end(0), dropped(1, N, N)}},
      {"after a discontinuity both tracks continue where they got to, neither going back",
       true,
       {end(1), pkt(0, 500000, 500000, 3600, 500000, 500000), disc(0),
        pkt(0, 9000100, 9000100, 3600, 503600, 503600)}},
      {"a discontinuity waits for the other track's first time in the new timeline",
       true,
       {waits(0, 500000, 500000, 3600), pkt(1, 500000, 500000, 1920, 500000, 500000),
        again(0, 500000, 500000), pkt(1, 501920, 501920, 1920, 501920, 501920), disc(0),
        waits(0, 9000100, 9000100, 3600), pkt(1, 503840, 503840, 1920, 503840, 503840), disc(1),
        // The sound starts a little before the picture: the offset keeps both going forward.
        pkt(1, 9000000, 9000000, 1920, 505760, 505760), again(0, 505860, 505860)}},
      {"a discontinuity starts the unwrapping afresh",
       true,
       {end(1), pkt(0, W - 3600, W - 3600, 3600, W - 3600, W - 3600), disc(0),
        pkt(0, W / 2 + 10, W / 2 + 10, 3600, W, W)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two tracks, with 126000 as the output start that sources beginning below it are moved to;
    // sources starting above it, as in the first case at 899000, keep their times.
    Timeline t(2, 126000);
    // One slot per track for the step that last got WAIT.
    Step waiting[2] = {};
    int i = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(i++);
      if (s.kind == DISC) {
        t.discontinuity(s.track);
        continue;
      }
      if (s.kind == END) {
        t.end_track(s.track);
        continue;
      }
      // An AGAIN step takes the waiting packet's times but its own expected result and times.
      const Step& p = s.kind == AGAIN ? waiting[s.track] : s;
      // map rewrites both times in place, so it gets copies and the step stays usable for a
      // replay.
      int64_t dts = p.dts, pts = p.pts;
      const Timeline::Result r = t.map(s.track, c.wraps, &dts, &pts, p.duration);
      ASSERT_EQ(r, s.result);
      if (r == Timeline::WAIT) waiting[s.track] = s;
      // WAIT and DROPPED leave nothing to compare.
      if (r != Timeline::MAPPED) continue;
      EXPECT_EQ(dts, s.want_dts);
      EXPECT_EQ(pts, s.want_pts);
      // The mapped decode time must also become the track's last one, which later packets without
      // times follow.
      EXPECT_EQ(t.last_dts(s.track), s.want_dts);
    }
  }
  // Forced, a timeline is decided with the tracks that have shown up.
  Timeline t(2, 0);
  int64_t dts = 500, pts = 500;
  // Track 1 never shows up, so track 0 waits until decide_all settles the timeline with track 0
  // alone; its start 500 is above the output start 0 and stays.
  EXPECT_EQ(t.map(0, false, &dts, &pts, 10), Timeline::WAIT);
  t.decide_all();
  EXPECT_EQ(t.map(0, false, &dts, &pts, 10), Timeline::MAPPED);
  EXPECT_EQ(dts, 500);
}

// The order packets leave in, as "track:dts", after each push or end.
std::vector<std::string> popped(Interleaver& il) {
  std::vector<std::string> out;
  // pop returns false once nothing more may leave, which ends the drain.
  HeldPacket h;
  while (il.pop(&h)) out.push_back(std::to_string(h.track) + ":" + std::to_string(h.dts));
  return out;
}

// 100 bytes by default, so held_bytes counts 100 per held packet.
HeldPacket held(int track, int64_t dts, size_t bytes = 100) {
  HeldPacket h;
  h.track = track;
  h.dts = dts;
  h.bytes = bytes;
  return h;
}

using Lines = std::vector<std::string>;

TEST(RemuxInterleaver, PacketsLeaveInDecodeOrderOnceNothingEarlierCanCome) {
  // As the cases use it, the second argument is the decode-time window a lagging track may hold
  // the other for and the third the byte total that forces packets out.
  Interleaver il(2, 1000, 1 << 20);
  il.push(held(0, 10));
  il.push(held(0, 20));
  // Track 1 has shown nothing yet, so even 0:10 must stay.
  EXPECT_EQ(popped(il), Lines());  // the audio may still start earlier
  il.push(held(1, 15));
  // 0:20 stays because track 1's next packet could still fall between 15 and 20.
  EXPECT_EQ(popped(il), Lines({"0:10", "1:15"}));
  il.push(held(1, 20));
  EXPECT_EQ(popped(il), Lines({"0:20"}));  // ties: the lower track first
  // Only 1:20 is left held.
  EXPECT_EQ(il.held_bytes(), 100u);
  // With track 0 ended, nothing can come before 1:20.
  il.end_track(0);
  EXPECT_EQ(popped(il), Lines({"1:20"}));
  il.push(held(1, 30));
  EXPECT_EQ(popped(il), Lines({"1:30"}));
  il.end_track(1);
  EXPECT_EQ(popped(il), Lines());
  EXPECT_EQ(il.held_bytes(), 0u);
}

TEST(RemuxInterleaver, ALaggingTrackHoldsTheOtherOnlyWithinTheWindowAndBytes) {
  Interleaver il(2, 1000, 1 << 20);
  for (int64_t d = 0; d <= 1000; d += 100) il.push(held(0, d));
  EXPECT_EQ(popped(il), Lines());
  // 1100 - 0 = 1100 exceeds the window of 1000; 0:100 stays since 1100 - 100 is exactly 1000.
  il.push(held(0, 1100));  // more than the window ahead of the earliest: that goes
  EXPECT_EQ(popped(il), Lines({"0:0"}));
  il.push(held(1, 50));  // late audio follows as it comes
  EXPECT_EQ(popped(il), Lines({"1:50"}));
  il.set_reading(1, true);  // a track busy with a segment is waited for
  il.push(held(0, 1300));
  EXPECT_EQ(popped(il), Lines());
  il.set_reading(1, false);
  // The newest is 1300, so packets below 300 go; 0:300 stays at exactly 1000 behind.
  EXPECT_EQ(popped(il), Lines({"0:100", "0:200"}));

  Interleaver by_bytes(2, 1000000, 250);
  by_bytes.push(held(0, 0));
  by_bytes.push(held(0, 1));
  EXPECT_EQ(popped(by_bytes), Lines());
  by_bytes.push(held(0, 2));
  // Three packets hold 300 bytes, over the cap of 250, so the oldest leaves and 200 remain.
  EXPECT_EQ(popped(by_bytes), Lines({"0:0"}));
  // take_all empties the interleaver whatever the rules would hold back.
  EXPECT_EQ(by_bytes.take_all().size(), 2u);
  EXPECT_EQ(by_bytes.held_bytes(), 0u);
}

TEST(RemuxId3, TransportTimestampOfPackedAudio) {
  // A tag carrying a 33-bit value, so the cases can check every bit of it survives.
  const std::string tag = id3_timestamp_tag(0x1ABCDEF01LL);
  std::string v23 = tag;
  v23[3] = 3;  // frame sizes are plain numbers in version 3; this one is below 128 either way
  // An ID3 footer repeats the header with "3DI"; flag 0x10 in byte 5 announces it, adding 10 bytes
  // to the length.
  std::string footer = tag + std::string("3DI\x04\0\x10", 6) + tag.substr(6, 4);
  footer[5] = 0x10;
  std::string other_owner = tag;
  // Byte 20 follows the 10-byte tag header and the 10-byte frame header, so it is the first byte
  // of the frame's owner string.
  other_owner[20] = 'X';
  struct Case {
    const char* name;
    std::string bytes;
    size_t length;  // 0: not a tag
    int64_t ts;     // -1: none
  };
  const Case cases[] = {
      {"version 4", tag, tag.size(), 0x1ABCDEF01LL},
      {"version 3", v23, tag.size(), 0x1ABCDEF01LL},
      {"a footer counts in its length", footer, tag.size() + 10, 0x1ABCDEF01LL},
      {"a private frame of another owner", other_owner, tag.size(), -1},
      {"a tag without frames", std::string("ID3\x04\0\0\0\0\0\0", 10), 10, -1},
      {"cut short", tag.substr(0, tag.size() - 3), tag.size(), -1},
      {"no tag", std::string("\xff\xf1\x50\x80\x01\x7f\xfc\0\0\0", 10), 0, -1},
      {"fewer than a header", "ID3\x04", 0, -1},
      {"a size that is not syncsafe", std::string("ID3\x04\0\0\0\0\x80\0", 10), 0, -1},
  };
  // The length check and the timestamp check are independent: a tag cut short still reports its
  // declared length but no timestamp.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(id3_tag_length(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()),
              c.length);
    EXPECT_EQ(id3_transport_timestamp(c.bytes), c.ts);
  }
  // Only 33 bits are a timestamp.
  EXPECT_EQ(id3_transport_timestamp(id3_timestamp_tag((int64_t(1) << 40) | 5)), 5);
}

// Reads one segment through to its end.
std::string read_segment(SegmentInput& in) {
  std::string got;
  uint8_t buf[1000];
  int n;
  while ((n = in.read(buf, sizeof buf)) > 0) got.append(reinterpret_cast<char*>(buf), n);
  return got;
}

TEST(RemuxSegmentInput, SegmentsComeApartAsTheyWereHandedOver) {
  std::atomic<bool> stop{false};
  SegmentInput in(&stop);
  // Sizes cover an empty segment, a single byte and segments several 64 KiB writes long.
  const std::vector<size_t> sizes = {0, 1, 700000, 5000, 1048576, 3};
  std::thread writer([&] {
    for (size_t i = 0; i < sizes.size(); ++i) {
      SegmentStart s;
      s.discontinuity = i == 2;
      s.init = std::make_shared<const std::string>("init" + std::to_string(i));
      CBuffer* b = in.begin(s);
      const std::string bytes = hls_bytes(sizes[i], static_cast<unsigned>(i));
      for (size_t at = 0; at < bytes.size(); at += 65536)
        b->write(bytes.data() + at, std::min<size_t>(65536, bytes.size() - at));
      // Segment 4 is ended as incomplete, which complete() must report after it is read.
      in.end(i != 4);
    }
    CBuffer* b = in.begin(SegmentStart());  // left open: closing cuts it off
    b->write("xyz", 3);
    in.close();
  });
  SegmentStart s;
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(in.next(&s));
    EXPECT_EQ(s.discontinuity, i == 2);
    ASSERT_TRUE(s.init);
    EXPECT_EQ(*s.init, "init" + std::to_string(i));
    if (i == 3) {
      // Unread bytes are read before the segment's own, and read_segment then still gets the whole
      // segment.
      in.unread("ab");
      uint8_t two[2];
      ASSERT_EQ(in.read(two, 2), 2);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(two), 2), "ab");
    }
    if (i == 5) continue;  // not read at all: next() reads past it
    EXPECT_TRUE(read_segment(in) == hls_bytes(sizes[i], static_cast<unsigned>(i)));
    EXPECT_EQ(in.complete(), i != 4);
  }
  ASSERT_TRUE(in.next(&s));
  EXPECT_EQ(read_segment(in), "xyz");
  EXPECT_FALSE(in.complete());
  EXPECT_FALSE(in.next(&s));
  writer.join();
  // Nothing written may be left over once the writer has closed and the reader has seen the end.
  EXPECT_EQ(in.pending(), 0u);
}

TEST(RemuxSegmentInput, StopEndsEveryWaitOfTheReader) {
  for (bool in_segment : {false, true}) {
    SCOPED_TRACE(in_segment);
    std::atomic<bool> stop{false};
    SegmentInput in(&stop);
    // A begun segment that is never ended, so the reader's second read has to wait for bytes.
    if (in_segment) in.begin(SegmentStart())->write("a", 1);
    // 2 is neither outcome, so it shows the reader has not finished.
    std::atomic<int> result{2};
    std::thread reader([&] {
      SegmentStart s;
      if (!in.next(&s)) {
        result = 0;
        return;
      }
      uint8_t b[4];
      in.read(b, 4);
      result = in.read(b, 4);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(result.load(), 2);  // still waiting
    stop = true;
    // Setting the flag alone is not seen by a reader already waiting; wake makes it look again.
    in.wake();
    reader.join();
    // Without a segment next fails, giving 0; inside one the first read gets "a" and the second
    // returns -1.
    EXPECT_EQ(result.load(), in_segment ? -1 : 0);
  }
}

}  // namespace
