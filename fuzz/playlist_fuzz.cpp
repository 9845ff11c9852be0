// Playlist text as an upstream serves it: the master and the media playlist
// parsers on the same bytes, then variant selection over what was parsed,
// invalidating the chosen variant until none is left.
#include <cctype>
#include <string>

#include "buffer/cbuffer.h"
#include "common/stats.h"
#include "fuzz_support.h"
#include "hls/hlsparser.h"

namespace {

// Tags are recognised at the start of the raw line, so an indented "#..." line
// is a URL; only the trimming is certain.
bool trimmed_url(const std::string& u) {
  return !u.empty() && !std::isspace(static_cast<unsigned char>(u.front())) &&
         !std::isspace(static_cast<unsigned char>(u.back()));
}

void check_media(const std::string& text) {
  VariantPlaylist vp("http://127.0.0.1/v.m3u8");
  vp.parse_playlist(&text);
  for (const Chunk& c : vp.chunks) {
    fuzz_check(trimmed_url(c.url), "segment url empty or not trimmed");
    fuzz_check(c.iv.empty() || c.iv.size() == 16, "segment iv neither absent nor 16 bytes");
    fuzz_check(!c.key_url.empty() || c.iv.empty(), "iv without a key");
  }
  // A second parse of the same text gives the same numbers.
  std::deque<Chunk> first = vp.chunks;
  vp.parse_playlist(&text);
  fuzz_check(first.size() == vp.chunks.size(), "reparse changed the segment count");
  for (size_t i = 0; i < first.size(); ++i)
    fuzz_check(first[i].seq == vp.chunks[i].seq && first[i].url == vp.chunks[i].url,
               "reparse changed a segment");
}

void check_master(const std::string& text, uint64_t avg, uint64_t fill_max) {
  Stats stats;
  stats.avg_speed = avg;
  CBuffer buffer;
  MasterPlaylist mpl("http://127.0.0.1/m.m3u8", &buffer, fill_max, &stats, 0);
  mpl.parse_playlist(&text);
  for (const PlaylistVariantDef& v : mpl.variants)
    fuzz_check(trimmed_url(v.url), "variant url empty or not trimmed");

  // Every round picks a valid variant; marking it invalid must end the rounds.
  for (size_t round = 0; round <= mpl.variants.size(); ++round) {
    if (!mpl.select_variant()) {
      fuzz_check(round == mpl.variants.size(), "no variant selected while valid ones are left");
      return;
    }
    PlaylistVariantDef* sel = mpl.selected_variant;
    fuzz_check(sel != nullptr && !sel->invalid, "selected variant missing or invalid");
    fuzz_check(mpl.variant_playlist != nullptr && mpl.variant_playlist->url == sel->url,
               "media playlist not the selected variant's");
    fuzz_check(mpl.boundary_low == 0 || mpl.boundary_low == sel->bandwidth,
               "lower boundary neither 0 nor the selected bandwidth");
    fuzz_check(mpl.boundary_high >= sel->bandwidth, "upper boundary below the selected bandwidth");
    sel->invalid = true;
    // Force a new choice on the next round, as the refresh after a failure does.
    mpl.boundary_low = 0;
    mpl.boundary_high = 0;
  }
  fuzz_check(!mpl.select_variant(), "a variant selected after all were invalidated");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_media(text);
  // The speed and the buffer limit come from the input's last bytes, so the
  // selection paths (slow, fast, adequate buffer) are all reached.
  const uint8_t a = size ? data[size - 1] : 0;
  const uint8_t b = size > 1 ? data[size - 2] : 0;
  const uint64_t avg = a >= 64 ? UINT64_MAX >> (a % 64) : (uint64_t{1} << a) - 1;
  check_master(text, avg, uint64_t{1} << (b % 40));
  return 0;
}
