// The rewriter on segments built packet by packet: counters, the PCR flag,
// table versions and the continuous timeline at each kind of boundary.
#include <gtest/gtest.h>

#include <map>

#include "support/ts_check.h"
#include "ts_synth.h"
#include "tsfix/ts_rewriter.h"

using namespace tsfix;
using namespace tsfix_test;

namespace {

constexpr uint64_t kFrame = 3600;       // 25 fps
constexpr uint64_t kPcrLead = 63000;    // PCR 0.7 s before the DTS

// One program with counters that run on from segment to segment, as one
// packager writes them.
struct Program {
  uint16_t pmt_pid = 0x1000;
  uint16_t program = 1;
  uint16_t video = 0x100;
  uint16_t audio = 0x101;
  unsigned version = 0;
  std::map<uint16_t, unsigned> cc;
  unsigned next(uint16_t pid) { return cc[pid]++ & 15; }

  // `frames` frames from DTS `t`: a video PES with the PCR, two more video
  // packets, an audio PES and one more audio packet per frame.
  Bytes segment(uint64_t t, int frames) {
    std::vector<Packet> ps{pat(next(0), version, program, pmt_pid),
                           pmt(pmt_pid, next(pmt_pid), version, program, video,
                               {{0x1B, video}, {0x0F, audio}})};
    for (int i = 0; i < frames; ++i) {
      const uint64_t d = (t + i * kFrame) & kTsMask;
      ps.push_back(pes(video, next(video), 0xE0, (d + kFrame) & kTsMask, int64_t(d), true,
                       (d - kPcrLead) & kTsMask));
      ps.push_back(payload(video, next(video)));
      ps.push_back(payload(video, next(video)));
      ps.push_back(pes(audio, next(audio), 0xC0, (d + 900) & kTsMask));
      ps.push_back(payload(audio, next(audio)));
    }
    return join(ps);
  }
};

Program ad_program() {
  Program p;
  p.video = 0x200;  // other PIDs, as an ad from another encoder has them
  p.audio = 0x201;
  return p;
}

struct Joined {
  TsRewriter rw;
  Bytes out;
  explicit Joined(bool continuous = false) : rw(continuous) {}
  void add(Bytes seg, Boundary b = Boundary::NONE, double duration = 1.0, double skipped = 0) {
    SegmentStart s;
    s.boundary = b;
    s.duration = duration;
    s.skipped = skipped;
    rw.begin_segment(s);
    EXPECT_EQ(rw.take(seg.data(), seg.size(), true), seg.size());
    out.insert(out.end(), seg.begin(), seg.end());
  }
  TsReport report() const { return check_ts(out.data(), out.size()); }
};

constexpr uint64_t k10s = 10 * kTicksPerSecond;

}  // namespace

TEST(TsRewriter, WithoutBoundaryEveryByteStaysAndTheJoinIsAsBroken) {
  Program content;
  Program other = ad_program();
  const Bytes a = content.segment(k10s, 25);
  const Bytes b = other.segment(0, 25);
  Joined run;
  run.add(a);
  run.add(b);  // an engine that saw no boundary here
  Bytes expect = a;
  expect.insert(expect.end(), b.begin(), b.end());
  EXPECT_EQ(run.out, expect);
  EXPECT_EQ(run.rw.counts().boundaries, 0u);
}

TEST(TsRewriter, AdBreakContinuesCountersFlagsThePcrAndRenumbersThePmt) {
  Program content;
  Program ad = ad_program();
  Joined run;
  run.add(content.segment(k10s, 25));
  run.add(content.segment(k10s + 25 * kFrame, 7));  // counters left mid-cycle
  run.add(ad.segment(0, 25), Boundary::DISCONTINUITY);
  run.add(ad.segment(25 * kFrame, 25));
  run.add(content.segment(k10s + 32 * kFrame, 25), Boundary::DISCONTINUITY);
  const TsReport r = run.report();
  EXPECT_EQ(r.cc_errors, 0u) << r.summary();
  EXPECT_EQ(r.pcr_jumps_unflagged, 0u) << r.summary();
  EXPECT_EQ(r.pcr_flags, 2u) << r.summary();
  EXPECT_EQ(r.bad_crc, 0u) << r.summary();
  // Same PAT each time; the ad's PMT names other PIDs under the same version 0.
  EXPECT_EQ(r.pat_versions, std::vector<unsigned>({0}));
  EXPECT_EQ(r.pmt_versions.at(1), std::vector<unsigned>({0, 1, 2})) << r.summary();
  // Time itself still jumps back into the ad (video and audio), only announced.
  EXPECT_EQ(r.dts_back, 2u);
  EXPECT_EQ(r.pcr_back, 1u);
  EXPECT_EQ(run.rw.counts().boundaries, 2u);
}

TEST(TsRewriter, CounterRulesForAdaptationOnlyDuplicatesNullAndNewPids) {
  Joined run;
  // Before: PID 0x100 ends on 5.
  run.add(join({pat(0, 0, 1, 0x1000), payload(0x100, 4), payload(0x100, 5)}));
  // After: adaptation-only 9 (no step), 10, a duplicate 10, then 11; a PID
  // new to the stream; a null packet with a counter of its own.
  std::vector<Packet> after{pat(7, 0, 1, 0x1000), pcr_only(0x100, 9, 900000), payload(0x100, 10, 0x22),
                            payload(0x100, 10, 0x22), payload(0x100, 11), payload(0x300, 3),
                            blank(kNullPid, 14, false)};
  run.add(join(after), Boundary::SWITCH);
  const uint8_t* o = run.out.data();
  auto cc = [&](size_t i) { return cc_of(o + i * kPacket); };
  EXPECT_EQ(cc(3), 1u);   // PAT: 0 then 1
  EXPECT_EQ(cc(4), 5u);   // adaptation only: stays on 5
  EXPECT_EQ(cc(5), 6u);
  EXPECT_EQ(cc(6), 6u);   // the duplicate keeps its relation
  EXPECT_EQ(cc(7), 7u);
  EXPECT_EQ(cc(8), 3u);   // new PID: its own counter
  EXPECT_EQ(cc(9), 14u);  // null packets are nobody's sequence
  // Nothing but the counter nibble moved.
  Bytes expect = join({pat(0, 0, 1, 0x1000), payload(0x100, 4), payload(0x100, 5)});
  const Bytes a = join(after);
  expect.insert(expect.end(), a.begin(), a.end());
  for (size_t i = 0; i < expect.size(); ++i)
    if (i % kPacket != 3) {
      ASSERT_EQ(run.out[i], expect[i]) << "byte " << i;
    }
  EXPECT_EQ(check_ts(run.out.data(), run.out.size()).cc_errors, 0u);
}

// Where the flag goes: always after a discontinuity or a restart, after a
// switch or a hole only when the PCR leaves its expected course.
TEST(TsRewriter, PcrFlagByKindAndClock) {
  struct Row {
    const char* name;
    Boundary kind;
    uint64_t next_dts;  // first DTS of the segment after the boundary
    double skipped;
    uint64_t flags;
  };
  const uint64_t on = k10s + 25 * kFrame;  // where the first segment's clock continues
  const Row rows[] = {
      {"discontinuity with continuous clock", Boundary::DISCONTINUITY, on, 0, 1},
      {"restart", Boundary::RESTART, 0, 0, 1},
      {"switch, aligned", Boundary::SWITCH, on, 0, 0},
      {"switch, 0.4 s off", Boundary::SWITCH, on + 36000, 0, 0},
      {"switch, 2 s off", Boundary::SWITCH, on + 180000, 0, 1},
      {"hole of 2 s, clock runs on", Boundary::HOLE, on + 180000, 2.0, 0},
      {"hole of 2 s, clock from 0", Boundary::HOLE, 0, 2.0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Program p;
    Joined run;
    run.add(p.segment(k10s, 25));
    run.add(p.segment(row.next_dts, 25), row.kind, 1.0, row.skipped);
    const TsReport r = run.report();
    EXPECT_EQ(r.pcr_flags, row.flags) << r.summary();
    EXPECT_EQ(r.cc_errors, 0u);
    // Only the first PCR packet after the boundary may carry it.
    const uint8_t* first_pcr_after = packet_at(run.out, 2 + 25 * 5 + 2);
    EXPECT_EQ(discontinuity_flag(first_pcr_after), row.flags == 1);
  }
}

TEST(TsRewriter, IdenticalTablesAfterABoundaryKeepTheirVersionAndBytes) {
  Program p;
  Joined run;
  const Bytes a = p.segment(k10s, 3);
  Program again;  // a restarted packager: counters from 0, same tables
  const Bytes b = again.segment(0, 3);
  run.add(a);
  run.add(b, Boundary::RESTART);
  for (size_t i : {size_t(0), size_t(1)})  // PAT and PMT after the boundary
    for (size_t k = 4; k < kPacket; ++k)
      ASSERT_EQ(run.out[a.size() + i * kPacket + k], b[i * kPacket + k]);
}

TEST(TsRewriter, ChangedTablesTakeTheNextVersionModulo32WithAValidCrc) {
  Program content;
  content.version = 31;
  Program ad = ad_program();
  ad.version = 31;  // same number, other content
  ad.program = 1;
  Joined run;
  run.add(content.segment(k10s, 2));
  run.add(ad.segment(0, 2), Boundary::DISCONTINUITY);
  const TsReport r = run.report();
  EXPECT_EQ(r.bad_crc, 0u);
  EXPECT_EQ(r.pmt_versions.at(1), std::vector<unsigned>({31, 0}));
  EXPECT_EQ(run.rw.counts().table_versions, 1u);
}

TEST(TsRewriter, ContinuousTimelineJoinsAdBreakAndReturn) {
  Program content;
  Program ad = ad_program();
  Joined run(true);
  run.add(content.segment(k10s, 25));
  run.add(ad.segment(0, 50), Boundary::DISCONTINUITY, 2.0);
  run.add(content.segment(k10s + 25 * kFrame, 25), Boundary::DISCONTINUITY);
  const TsReport r = run.report();
  EXPECT_EQ(r.pcr_flags, 0u) << r.summary();
  EXPECT_EQ(r.pcr_back, 0u) << r.summary();
  EXPECT_EQ(r.pcr_over_1s, 0u) << r.summary();
  EXPECT_EQ(r.pcr_jumps_unflagged, 0u) << r.summary();
  EXPECT_EQ(r.dts_back, 0u) << r.summary();
  EXPECT_EQ(r.cc_errors, 0u) << r.summary();
  // The ad's earliest DTS (its video) follows the content's latest (its
  // audio, 900 ticks after the video) by one frame.
  const uint64_t join_at = k10s + 25 * kFrame + 900;
  PesStamps st;
  uint8_t* first_ad_video = run.out.data() + (25 * 5 + 2 + 2) * kPacket;
  ASSERT_TRUE(find_pes_stamps(first_ad_video, &st));
  EXPECT_EQ(read_timestamp(st.dts), join_at);
  EXPECT_EQ(read_timestamp(st.pts), join_at + kFrame);
  // One offset for everything in the segment: A/V sync and the PCR's lead stay.
  uint8_t* first_ad_audio = first_ad_video + 3 * kPacket;
  ASSERT_TRUE(find_pes_stamps(first_ad_audio, &st));
  EXPECT_EQ(read_timestamp(st.pts), join_at + 900);
  EXPECT_EQ(pcr_base(first_ad_video), join_at - kPcrLead);
}

TEST(TsRewriter, ContinuousTimelineAcrossThe33BitWrap) {
  Program content;
  Program ad = ad_program();
  Joined run(true);
  const uint64_t near_end = kTsWrap - 2 * kFrame;  // the content itself wraps
  run.add(content.segment(near_end, 5));
  run.add(ad.segment(k10s, 25), Boundary::DISCONTINUITY);
  const TsReport r = run.report();
  EXPECT_EQ(r.dts_back + r.dts_over_1s + r.pcr_back + r.pcr_over_1s, 0u) << r.summary();
  PesStamps st;
  ASSERT_TRUE(find_pes_stamps(run.out.data() + (5 * 5 + 2 + 2) * kPacket, &st));
  EXPECT_EQ(read_timestamp(st.dts), (near_end + 5 * kFrame + 900) & kTsMask);
}

TEST(TsRewriter, ContinuousTimelineKeepsAnAlignedSwitchAndClosesAHole) {
  Program p;
  Joined run(true);
  run.add(p.segment(k10s, 25));
  run.add(p.segment(k10s + 25 * kFrame, 25), Boundary::SWITCH);
  EXPECT_EQ(run.rw.offset(), 0u);
  // Two seconds lost: the next segment's time is pulled back to join.
  run.add(p.segment(k10s + 100 * kFrame, 25), Boundary::HOLE, 1.0, 2.0);
  EXPECT_EQ(run.rw.offset(), kTsWrap - 50 * kFrame + 900);
  const TsReport r = run.report();
  EXPECT_EQ(r.dts_back + r.dts_over_1s + r.pcr_back + r.pcr_over_1s + r.pcr_flags, 0u) << r.summary();
}

TEST(TsRewriter, SegmentsThatAreNotTransportStreamsPassUntouched) {
  struct Row {
    const char* name;
    Bytes bytes;
  };
  Bytes syncs(188 * 20, 0x5A);
  for (size_t i = 0; i < syncs.size(); i += 188) syncs[i] = 0x47;  // sync bytes, no PAT
  Packet bad_pat = pat(0, 0, 1, 0x1000);
  bad_pat[20] ^= 1;  // CRC no longer checks
  Bytes bad_crc = join({bad_pat, payload(0x100, 0), payload(0x100, 1)});
  Bytes mp4{0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'};
  const Row rows[] = {{"sync bytes without PAT", syncs}, {"PAT with a bad CRC", bad_crc}, {"fMP4", mp4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Program p;
    Joined run;
    run.add(p.segment(k10s, 5));
    const size_t before = run.out.size();
    run.add(row.bytes, Boundary::DISCONTINUITY);
    EXPECT_EQ(Bytes(run.out.begin() + before, run.out.end()), row.bytes);
  }
}
