// Playlist text as an upstream serves it: the master and the media playlist
// parsers on the same bytes (attribute lists, byte ranges, maps, keys, gaps),
// then variant selection over what was parsed, invalidating the chosen variant
// until none is left; the IV judge on the same bytes taken as a segment start.
// Every URL the parsers hand out is turned into the request that would fetch
// it, which must stay one request whatever bytes the playlist put in the URL.
#include <cctype>
#include <string>

#include "buffer/cbuffer.h"
#include "common/stats.h"
#include "common/text_utils.h"
#include "fuzz_support.h"
#include "hls/attribute_list.h"
#include "hls/hlsparser.h"
#include "hls/iv_rule.h"

namespace {

// URLs come out trimmed and never start with "#" (an indented tag is a tag).
bool trimmed_url(const std::string& u) {
  if (!u.empty() && u[0] == '#') return false;
  return !u.empty() && !std::isspace(static_cast<unsigned char>(u.front())) &&
         !std::isspace(static_cast<unsigned char>(u.back()));
}

void check_media(const std::string& text) {
  VariantPlaylist vp("http://127.0.0.1/v.m3u8");
  vp.parse_playlist(&text);
  ParsedMediaPlaylist parsed;
  parse_media_playlist(text, "http://127.0.0.1/v.m3u8", &parsed);
  fuzz_check(parsed.undecryptable.empty() || vp.chunks.empty(),
             "segments queued that cannot be decrypted");
  fuzz_check(!parsed.undecryptable.empty() || parsed.chunks.size() == vp.chunks.size(),
             "the engine's queue differs from the parsed segments");
  for (const Chunk& c : vp.chunks) {
    check_request_bytes(c.url);
    check_request_bytes(c.key_url);
    check_request_bytes(c.map.url);
    fuzz_check(trimmed_url(c.url), "segment url empty or not trimmed");
    fuzz_check(c.map.url.empty() || trimmed_url(c.map.url), "map url not trimmed");
    fuzz_check(c.map.iv.empty() || !c.map.key_url.empty(), "map iv without a key");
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

void check_grammar(const std::string& text) {
  for (const auto& a : parse_attribute_list(text).attrs) {
    std::string n = a.first;
    fuzz_check(n == trim(n), "attribute name not trimmed");
  }
  uint64_t len = 0, off = 0;
  bool has_off = false;
  if (parse_byte_range(text, &len, &has_off, &off))
    fuzz_check(has_off || off == 0, "offset without @");
  // Sequence 0 gives both IVs the same bytes: nothing to decide.
  const IvRule r = judge_iv_rule(text, sequence_iv(0));
  fuzz_check(r == (starts_like_media(text) ? IvRule::UNDECIDED : IvRule::ZERO),
             "equal IVs judged apart");
  if (text.size() >= 16) {
    std::string other = text;
    const std::string iv = sequence_iv(7);
    for (size_t i = 0; i < 16; ++i) other[i] ^= iv[i];
    const IvRule there = judge_iv_rule(text, iv);
    const IvRule back = judge_iv_rule(other, iv);
    // The same bytes seen from the other rule give the mirrored verdict.
    fuzz_check(there != IvRule::SEQUENCE || back == IvRule::ZERO, "verdict not mirrored");
  }
}

void check_master(const std::string& text, uint64_t avg, uint64_t fill_max) {
  Stats stats;
  stats.avg_speed = avg;
  CBuffer buffer;
  MasterPlaylist mpl("http://127.0.0.1/m.m3u8", &buffer, fill_max, &stats, 0);
  mpl.parse_playlist(&text);
  for (const PlaylistVariantDef& v : mpl.variants) {
    fuzz_check(trimmed_url(v.url), "variant url empty or not trimmed");
    check_request_bytes(v.url);
  }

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
  check_grammar(text);
  // The speed and the buffer limit come from the input's last bytes, so the
  // selection paths (slow, fast, adequate buffer) are all reached.
  const uint8_t a = size ? data[size - 1] : 0;
  const uint8_t b = size > 1 ? data[size - 2] : 0;
  const uint64_t avg = a >= 64 ? UINT64_MAX >> (a % 64) : (uint64_t{1} << a) - 1;
  check_master(text, avg, uint64_t{1} << (b % 40));
  return 0;
}
