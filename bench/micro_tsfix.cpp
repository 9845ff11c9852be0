#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "buffer/cbuffer.h"
#include "tsfix/ts_packet.h"
#include "tsfix/ts_rewriter.h"

namespace {

using tsfix::kPacket;

void put_stamp(uint8_t* f, unsigned prefix, uint64_t t) {
  f[0] = uint8_t(prefix << 4 | 1);
  f[2] = 1;
  f[4] = 1;
  tsfix::write_timestamp(f, t);
}

// A 4 MiB segment shaped like the bench's VOD (100 Mbit/s video at 25 fps, a
// 500-packet frame, audio every 8th packet, a PCR per frame), with the PAT and
// PMT first. Counters run on; `t` is its first DTS.
std::vector<uint8_t> segment(uint64_t t) {
  std::vector<uint8_t> s;
  auto packet = [&s](uint16_t pid, bool start, unsigned cc) -> uint8_t* {
    s.resize(s.size() + kPacket, 0xFF);
    uint8_t* p = &s[s.size() - kPacket];
    p[0] = 0x47;
    p[1] = uint8_t((start ? 0x40 : 0) | (pid >> 8));
    p[2] = uint8_t(pid);
    p[3] = uint8_t(0x10 | (cc & 15));
    return p;
  };
  auto section = [](uint8_t* p, const std::vector<uint8_t>& sec) {
    p[4] = 0;
    memcpy(p + 5, sec.data(), sec.size());
    const uint32_t c = tsfix::crc32_mpeg(p + 5, sec.size());
    for (int i = 0; i < 4; ++i) p[5 + sec.size() + i] = uint8_t(c >> (24 - 8 * i));
  };
  section(packet(0, true, 0), {0x00, 0xB0, 0x0D, 0, 1, 0xC1, 0, 0, 0, 1, 0xF0, 0x00});
  section(packet(0x1000, true, 0), {0x02, 0xB0, 0x17, 0, 1, 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0, 0x02, 0xE1,
                                    0x00, 0xF0, 0, 0x04, 0xE1, 0x01, 0xF0, 0});
  unsigned vcc = 0, acc = 0;
  for (uint64_t frame = 0; s.size() < (4u << 20); ++frame) {
    const uint64_t d = t + frame * 3600;
    for (int i = 0; i < 500; ++i) {
      uint8_t* p = packet(0x100, i == 0, vcc++);
      if (i == 0) {
        p[3] |= 0x20;
        p[4] = 7;
        p[5] = 0x10;
        p[6] = uint8_t(d >> 25);
        p[7] = uint8_t(d >> 17);
        p[8] = uint8_t(d >> 9);
        p[9] = uint8_t(d >> 1);
        p[10] = uint8_t((d & 1) << 7);
        uint8_t h[] = {0, 0, 1, 0xE0, 0, 0, 0x80, 0xC0, 10};
        memcpy(p + 12, h, sizeof h);
        put_stamp(p + 21, 3, d + 3600);
        put_stamp(p + 26, 1, d);
      }
      if (i % 8 == 0) {
        uint8_t* a = packet(0x101, true, acc++);
        uint8_t h[] = {0, 0, 1, 0xC0, 0, 0, 0x80, 0x80, 5};
        memcpy(a + 4, h, sizeof h);
        put_stamp(a + 13, 2, d + uint64_t(i) * 7);
      }
    }
  }
  return s;
}

// The n-th segment's start: 2 s long, a discontinuity every 10 segments.
tsfix::SegmentStart nth_start(int n) {
  tsfix::SegmentStart s;
  s.duration = 2;
  if (n % 10 == 0) s.boundary = tsfix::Boundary::DISCONTINUITY;
  return s;
}

// The rewriter alone over segments already in memory, a discontinuity every
// 10 segments; arg 1: the continuous timeline (every PCR, PTS and DTS moved).
void BM_TsRewrite(benchmark::State& state) {
  tsfix::TsRewriter rw(state.range(0) != 0);
  std::vector<uint8_t> seg = segment(900000);
  uint64_t total = 0;
  int n = 0;
  for (auto _ : state) {
    rw.begin_segment(nth_start(++n));
    // Pieces as socket reads deliver them; the torn tail comes again.
    size_t at = 0;
    while (at < seg.size()) {
      const size_t len = std::min<size_t>(65536, seg.size() - at);
      at += rw.take(seg.data() + at, len, at + len == seg.size());
    }
    benchmark::DoNotOptimize(seg.data());
    total += seg.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_TsRewrite)->Arg(0)->Arg(1);

// The same through the block buffer, with and without the rewriter behind it:
// the writer's and reader's in-place calls and one copy in, one copy out.
void BM_BufferWithRewrite(benchmark::State& state) {
  const bool rewrite = state.range(0) != 0;
  tsfix::TsRewriter rw(true);
  std::vector<uint8_t> seg = segment(900000);
  std::vector<char> dst(131071);
  CBuffer b;
  if (rewrite)
    b.filter = [&rw](char* p, uint64_t n, bool final) {
      return rw.take(reinterpret_cast<uint8_t*>(p), size_t(n), final);
    };
  uint64_t total = 0;
  int n = 0;
  for (auto _ : state) {
    rw.begin_segment(nth_start(++n));
    size_t at = 0;
    while (at < seg.size()) {
      char* w = nullptr;
      const uint64_t m = std::min<uint64_t>(b.write_get_available(&w), std::min<size_t>(65536, seg.size() - at));
      memcpy(w, seg.data() + at, m);
      b.write_notify_written(m);
      at += m;
      while (b.size > 0) {
        char* r = nullptr;
        const uint64_t k = std::min<uint64_t>(b.read_get_available(&r), dst.size());
        memcpy(dst.data(), r, k);
        b.read_notify_read(k);
      }
    }
    b.flush_held();
    while (b.size > 0) {
      char* r = nullptr;
      const uint64_t k = std::min<uint64_t>(b.read_get_available(&r), dst.size());
      b.read_notify_read(k);
    }
    benchmark::DoNotOptimize(dst.data());
    total += seg.size();
  }
  b.filter = nullptr;
  b.clean();
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_BufferWithRewrite)->Arg(0)->Arg(1);

}  // namespace
