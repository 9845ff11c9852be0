#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "buffer/cbuffer.h"

namespace {

// Each iteration moves this much, so blocks are allocated and released on the way.
constexpr uint64_t kPerIteration = 8 * BLOCK_SIZE;
// The stream resource never hands more than this to one write.
constexpr uint64_t kClientWrite = 131071;

// Writer and reader in one thread, each through the in-place calls; memcpy stands in
// for the socket receive and send that touch the block storage in the server.
// Args: bytes per writer step, and 0 to leave the bytes untouched (the buffer's own
// bookkeeping alone).
void BM_BufferInPlace(benchmark::State& state) {
  const uint64_t unit = static_cast<uint64_t>(state.range(0));
  const bool touch = state.range(1) != 0;
  std::vector<char> src(unit, 'x');
  std::vector<char> dst(kClientWrite);
  CBuffer b;
  uint64_t total = 0;
  for (auto _ : state) {
    uint64_t moved = 0;
    while (moved < kPerIteration) {
      char* w = nullptr;
      const uint64_t n = std::min(b.write_get_available(&w), unit);
      if (touch) memcpy(w, src.data(), n);
      b.write_notify_written(n);
      moved += n;
      while (b.size > 0) {
        char* r = nullptr;
        const uint64_t m = std::min(b.read_get_available(&r), kClientWrite);
        if (touch) memcpy(dst.data(), r, m);
        b.read_notify_read(m);
      }
    }
    benchmark::DoNotOptimize(dst.data());
    total += moved;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_BufferInPlace)->Args({16384, 1})->Args({131071, 1})->Args({131071, 0});

// The copying pair, for whole strings already in memory.
void BM_BufferCopy(benchmark::State& state) {
  const uint64_t unit = static_cast<uint64_t>(state.range(0));
  std::vector<char> src(unit, 'x');
  std::vector<char> dst(unit);
  CBuffer b;
  uint64_t total = 0;
  for (auto _ : state) {
    for (uint64_t moved = 0; moved < kPerIteration; moved += unit) {
      b.write(src.data(), unit);
      uint64_t got = 0;
      while (got < unit) got += b.read(dst.data() + got, unit - got);
      total += unit;
    }
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_BufferCopy)->Arg(131071);

// A writer thread and the reader on the benchmark thread, as in a stream. The reader
// polls instead of the 100 ms wait, so the figure is the hand-over rate.
void BM_BufferTwoThreads(benchmark::State& state) {
  constexpr uint64_t kTotal = 64 * BLOCK_SIZE;
  std::vector<char> src(kClientWrite, 'x');
  std::vector<char> dst(kClientWrite);
  uint64_t total = 0;
  for (auto _ : state) {
    CBuffer b;
    b.empty_wait_ns = 0;
    std::thread writer([&] {
      uint64_t put = 0;
      while (put < kTotal) {
        char* w = nullptr;
        const uint64_t n = std::min({b.write_get_available(&w), kClientWrite, kTotal - put});
        memcpy(w, src.data(), n);
        b.write_notify_written(n);
        put += n;
      }
    });
    uint64_t got = 0;
    while (got < kTotal) {
      char* r = nullptr;
      const uint64_t m = std::min(b.read_get_available(&r), kClientWrite);
      if (m == 0) continue;
      memcpy(dst.data(), r, m);
      b.read_notify_read(m);
      got += m;
    }
    writer.join();
    b.clean();
    total += got;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_BufferTwoThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
