// The rewriter behind the block buffer: bytes arrive in pieces of any size,
// through either write path and across blocks, and the reader only ever sees
// them rewritten.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "buffer/cbuffer.h"
#include "support/ts_check.h"
#include "ts_synth.h"
#include "tsfix/ts_rewriter.h"

using namespace tsfix;
using namespace tsfix_test;

namespace {

// A small stream of segments with counters of its own per source.
struct Source {
  std::map<uint16_t, unsigned> cc;
  uint16_t video;
  unsigned next(uint16_t pid) { return cc[pid]++ & 15; }
  Bytes segment(uint64_t t, int frames) {
    std::vector<Packet> ps{pat(next(0), 0, 1, 0x1000), pmt(0x1000, next(0x1000), 0, 1, video, {{0x1B, video}})};
    for (int i = 0; i < frames; ++i) {
      const uint64_t d = t + uint64_t(i) * 3600;
      ps.push_back(pes(video, next(video), 0xE0, d, int64_t(d), true, d - 1000));
      for (int k = 0; k < 6; ++k) ps.push_back(payload(video, next(video), uint8_t(i + k)));
    }
    return join(ps);
  }
};

struct Seg {
  Bytes bytes;
  SegmentStart start;
};

std::vector<Seg> stream() {
  Source content{{}, 0x100};
  Source ad{{}, 0x200};
  std::vector<Seg> segs;
  uint64_t t = 900000;
  for (int i = 0; i < 40; ++i) {
    const bool in_ad = i % 10 >= 7;
    SegmentStart s;
    s.duration = 1.0;
    if (i % 10 == 7 || (i % 10 == 0 && i > 0)) s.boundary = Boundary::DISCONTINUITY;
    segs.push_back({in_ad ? ad.segment(uint64_t(i % 10 - 7) * 90000 + 1000, 25) : content.segment(t, 25), s});
    if (!in_ad) t += 90000;
  }
  return segs;
}

Bytes one_shot(const std::vector<Seg>& segs, bool continuous) {
  TsRewriter rw(continuous);
  Bytes out;
  for (Seg s : segs) {
    rw.begin_segment(s.start);
    rw.take(s.bytes.data(), s.bytes.size(), true);
    out.insert(out.end(), s.bytes.begin(), s.bytes.end());
  }
  return out;
}

std::string drain(CBuffer& b) { return b.read_all(); }

}  // namespace

TEST(TsHold, PiecesOfAnySizeThroughBothWritePathsGiveTheOneShotBytes) {
  const std::vector<Seg> segs = stream();
  for (bool continuous : {false, true}) {
    SCOPED_TRACE(continuous ? "continuous timeline" : "flags only");
    const Bytes expect = one_shot(segs, continuous);
    ASSERT_EQ(check_ts(expect.data(), expect.size()).cc_errors, 0u);
    TsRewriter rw(continuous);
    CBuffer buf;
    buf.filter = [&rw](char* p, uint64_t n, bool final) {
      return rw.take(reinterpret_cast<uint8_t*>(p), size_t(n), final);
    };
    std::string got;
    uint32_t rng = 12345;
    auto rand = [&rng](uint32_t m) {
      rng = rng * 1103515245u + 12345u;
      return (rng >> 8) % m;
    };
    for (const Seg& s : segs) {
      rw.begin_segment(s.start);
      size_t at = 0;
      while (at < s.bytes.size()) {
        // 1 to 3 bytes tear headers; 190 to 5000 cross packets; some whole blocks.
        size_t n = rand(4) == 0 ? 1 + rand(3) : 190 + rand(5000);
        n = std::min(n, s.bytes.size() - at);
        const char* src = reinterpret_cast<const char*>(s.bytes.data() + at);
        switch (rand(3)) {
          case 0:
            ASSERT_EQ(buf.write(src, n), n);
            break;
          default: {
            char* dst;
            // The decrypting path asks for a fresh block when room runs short.
            uint64_t room = rand(8) == 0 ? buf.write_get_available_newblock(&dst) : buf.write_get_available(&dst);
            ASSERT_GT(room, 0u);
            n = std::min<uint64_t>(n, room);
            memcpy(dst, src, n);
            buf.write_notify_written(n);
          }
        }
        at += n;
        if (rand(5) == 0) got += drain(buf);
      }
      buf.flush_held();
    }
    got += drain(buf);
    ASSERT_EQ(got.size(), expect.size());
    EXPECT_TRUE(memcmp(got.data(), expect.data(), expect.size()) == 0);
    buf.clean();
  }
}

TEST(TsHold, NothingOfATornHeaderOrAnUnjudgedSegmentStartIsReadable) {
  Source src{{}, 0x100};
  const Bytes first = src.segment(900000, 3);
  TsRewriter rw(false);
  CBuffer buf;
  buf.filter = [&rw](char* p, uint64_t n, bool final) {
    return rw.take(reinterpret_cast<uint8_t*>(p), size_t(n), final);
  };
  rw.begin_segment(SegmentStart());
  // Half a PAT: not judged yet.
  buf.write(reinterpret_cast<const char*>(first.data()), 100);
  EXPECT_EQ(buf.size.load(), 0u);
  // PAT whole and three bytes of the next header: the PAT goes, the torn header waits.
  buf.write(reinterpret_cast<const char*>(first.data()) + 100, 188 + 3 - 100);
  EXPECT_EQ(buf.size.load(), 188u);
  buf.write(reinterpret_cast<const char*>(first.data()) + 191, first.size() - 191 - 50);
  EXPECT_EQ(buf.size.load() % 188, 0u);
  EXPECT_LT(buf.size.load(), first.size() - 50);
  buf.write(reinterpret_cast<const char*>(first.data()) + first.size() - 50, 50);
  buf.flush_held();
  EXPECT_EQ(buf.size.load(), first.size());
  // Without a segment (init sections, remuxed audio) every byte goes at once.
  buf.write("abc", 3);
  EXPECT_EQ(buf.size.load(), first.size() + 3);
  buf.clean();
}
