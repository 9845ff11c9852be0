/*
 * Times a full parse of a 10000-segment media playlist built once in memory, with and without a
 * key line, while standard output is pointed at /dev/null.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "hls/hlsparser.h"
#include "quiet_stdout.h"

namespace {

constexpr int kSegments = 10000;

std::string media_playlist(bool with_key) {
  std::string t =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:1000\n";
  if (with_key) {
    t += "#EXT-X-KEY:METHOD=AES-128,URI=\"http://127.0.0.1:8080/keys/k1.bin\","
         "IV=0x00000000000000000000000000000000\n";
  }
  for (int i = 0; i < kSegments; ++i) {
    // Names from 100000 to 109999 keep every URL the same length, and ENDLIST marks the playlist
    // complete.
    t += "#EXTINF:2.000000,\nhttp://127.0.0.1:8080/_live/ch1/hls/seg" + std::to_string(100000 + i) +
         ".ts\n";
  }
  return t + "#EXT-X-ENDLIST\n";
}

// A 10000-segment media playlist, parsed whole as every refresh does. Arg 1 adds a key
// line, so every segment carries a key URL and IV.
void BM_ParseMediaPlaylist(benchmark::State& state) {
  const std::string text = media_playlist(state.range(0) != 0);
  QuietStdout quiet;
  VariantPlaylist v("http://127.0.0.1:8080/_live/ch1/hls/index.m3u8");
  for (auto _ : state) {
    // The same VariantPlaylist reparses each time, so chunks must come out at 10000 rather than
    // growing, which the check after the loop confirms.
    v.parse_playlist(&text);
    benchmark::DoNotOptimize(v.chunks.size());
  }
  if (v.chunks.size() != kSegments) state.SkipWithError("wrong segment count");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSegments);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseMediaPlaylist)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
