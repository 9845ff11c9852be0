// Segment bytes through the boundary rewriter as the block buffer hands them
// over: in pieces, with the unpublished rest shown again. The input is a
// control byte per segment (boundary kind, timeline, piece size) followed by
// its bytes up to the next "SEG!" marker. Every byte comes out exactly once,
// in place and in order; only header fields may change, never the size; a
// segment that is not a transport stream comes out unchanged.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tsfix/ts_rewriter.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  tsfix::TsRewriter rw((data[0] & 1) != 0);
  size_t at = 1;
  while (at < input.size()) {
    const uint8_t control = uint8_t(input[at++]);
    size_t end = input.find("SEG!", at);
    if (end == std::string::npos) end = input.size();
    std::string seg = input.substr(at, end - at);
    at = end == input.size() ? end : end + 4;

    tsfix::SegmentStart s;
    s.boundary = static_cast<tsfix::Boundary>(control % 5);
    s.duration = (control >> 3) & 7;
    s.skipped = (control >> 6) & 1;
    rw.begin_segment(s);
    const size_t piece = 1 + ((control >> 3) * 37u) % 400;
    std::string out;
    std::string held;  // written, not published
    size_t fed = 0;
    while (fed < seg.size()) {
      const size_t n = std::min(piece, seg.size() - fed);
      held += seg.substr(fed, n);
      fed += n;
      const size_t k = rw.take(reinterpret_cast<uint8_t*>(&held[0]), held.size(), false);
      fuzz_check(k <= held.size(), "more published than held");
      out += held.substr(0, k);
      held.erase(0, k);
      fuzz_check(held.size() <= tsfix::TsRewriter::kLookaheadBytes + 400, "held back beyond its bound");
    }
    const size_t k = rw.take(held.empty() ? nullptr : reinterpret_cast<uint8_t*>(&held[0]), held.size(), true);
    fuzz_check(k == held.size(), "the end of a segment did not release everything");
    out += held;
    fuzz_check(out.size() == seg.size(), "bytes lost or added");
    bool pat = false;
    for (size_t p = 0; p + 188 <= seg.size() && p < 8 * 188; p += 188)
      pat = pat || ((seg[p + 1] & 0x5F) == 0x40 && seg[p + 2] == 0);
    if (!pat) fuzz_check(out == seg, "a segment without a PAT was changed");
  }
  return 0;
}
