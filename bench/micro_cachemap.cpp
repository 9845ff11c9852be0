#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cachemap/cachemap.h"
#include "quiet_stdout.h"

namespace {

std::vector<std::string> sample_paths() {
  std::vector<std::string> paths;
  for (int i = 0; i < 64; ++i) {
    paths.push_back("/_live/ch" + std::to_string(i % 16) + "/hls/seg" + std::to_string(1000 + i) +
                    ".ts?token=0123456789abcdef");
  }
  return paths;
}

const char kMap[] =
    "c1:8080,c2:8080,c3:8080,c4:8080,c5:8080,c6:8080,c7:8080,c8:8080;"
    "d1:8080,d2:8080,d3:8080,d4:8080";

// The pure part of a lookup: key out of the path, CRC-32 of the key.
void BM_CacheKeyHash(benchmark::State& state) {
  const std::vector<std::string> paths = sample_paths();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache_key_crc32(cache_key_for_path(paths[i++ & 63])));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CacheKeyHash);

// A whole lookup as the upstream client makes it: lock, key, hash, ring walk and the
// log line (written to /dev/null here). Arg: servers of the first ring marked dead.
void BM_CacheMapLookup(benchmark::State& state) {
  const std::vector<std::string> paths = sample_paths();
  QuietStdout quiet;
  CacheMap map;
  map.setCacheMapString(kMap);
  for (int64_t k = 0; k < state.range(0); ++k) map.invalidateServer("c" + std::to_string(k + 1) + ":8080");
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.getServerFor(paths[i++ & 63]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CacheMapLookup)->Arg(0)->Arg(4);

}  // namespace
