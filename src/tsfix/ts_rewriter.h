#pragma once
// Makes the joins between segments of an MPEG-TS stream legal where the
// source's timelines or numbering change: continuity counters that continue,
// a discontinuity flag where the clock jumps, table versions that change with
// the tables, and optionally one continuous timeline. It works on the bytes
// where they lie, before anyone may read them, and holds back only what it
// cannot judge yet (a torn packet, the start of a segment).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tsfix/ts_psi.h"

namespace tsfix {

// Why a segment does not simply follow the one before. The order is the
// strength: where several apply at once the strongest counts.
enum class Boundary : uint8_t {
  NONE,
  SWITCH,         // first segment of another variant (or another server of it)
  HOLE,           // first after a dropped or GAP segment
  RESTART,        // first after the packager started its numbering afresh
  DISCONTINUITY,  // after #EXT-X-DISCONTINUITY
};
inline Boundary stronger(Boundary a, Boundary b) { return a > b ? a : b; }
const char* boundary_name(Boundary b);

struct SegmentStart {
  Boundary boundary = Boundary::NONE;
  double duration = 0;  // the segment's EXTINF, seconds
  double skipped = 0;   // seconds of segments lost or GAP right before it
};

// What the rewriter did, for the logs and the tests.
struct RewriteCounts {
  uint64_t segments_ts = 0;
  uint64_t boundaries = 0;
  uint64_t cc_rewritten = 0;
  uint64_t pcr_flags = 0;
  uint64_t table_versions = 0;
  uint64_t stamps_shifted = 0;
};

class TsRewriter {
 public:
  // Bytes held back at most: the writer's block must take them and a read more.
  static constexpr size_t kProbePackets = 8;
  static constexpr size_t kLookaheadBytes = 192 * 1024;
  // A clock step larger than this is a jump, not jitter.
  static constexpr int64_t kJumpTicks = kTicksPerSecond / 2;

  explicit TsRewriter(bool continuous_timeline);

  // The bytes that follow belong to a new segment.
  void begin_segment(const SegmentStart& s);
  // The segment just begun starts a new run after all (it is fetched from
  // another source before any of its bytes came). False, and nothing changes,
  // once its first bytes have been judged.
  bool raise_boundary(Boundary b);
  // `p` holds the n bytes written and not yet published, in stream order;
  // whole packets among them are rewritten in place. Returns how many of
  // them may be published now; the rest come again, followed by more. With
  // `final` the segment is over and everything may go.
  size_t take(uint8_t* p, size_t n, bool final);

  bool continuous() const { return continuous_; }
  // The current shift of every timestamp, in 90 kHz ticks modulo 2^33.
  uint64_t offset() const { return offset_; }
  const RewriteCounts& counts() const { return counts_; }

 private:
  enum class State { OUTSIDE, PROBE, LOOKAHEAD, REWRITE, PASS };
  enum class Flag { NONE, ALWAYS, IF_JUMP };

  struct Pid {
    uint64_t last_dts = 0;  // output side
    uint32_t epoch = 0;     // boundary count when its counter was last lined up
    uint32_t frame = 0;     // last positive DTS step
    uint8_t last_cc = 0;    // output side
    uint8_t delta = 0;      // added to the counter mod 16
    bool seen = false;
    bool has_dts = false;
  };

  // What the start of a segment after a boundary tells about its clock,
  // read before any of it is rewritten.
  struct Lookahead {
    size_t scanned = 0;
    std::vector<uint16_t> pmt_pids;
    bool pmt_seen = false;
    std::vector<uint16_t> av_pids;
    std::vector<uint16_t> stamped;
    bool have_dts = false;
    uint64_t first_dts = 0;
    bool have_pcr = false;
    uint64_t first_pcr = 0;
  };

  // Decided: TS (true) or not; undecided: returns false with *decided false.
  bool probe(const uint8_t* p, size_t n, bool final, bool* decided) const;
  void enter_segment();
  bool look_ahead(uint8_t* p, size_t n, bool final);
  void choose_offset();
  void packet(uint8_t* p);
  void pcr(uint8_t* p);
  void pes(uint8_t* p, Pid& s);
  void table(uint8_t* p, uint16_t pid);

  bool continuous_;
  State state_ = State::OUTSIDE;
  SegmentStart seg_;
  Lookahead la_;
  RewriteCounts counts_;

  bool any_ts_ = false;  // a TS segment has gone out
  uint32_t epoch_ = 0;   // boundaries so far; nothing is rewritten before the first
  std::vector<Pid> pids_;
  std::vector<bool> is_pmt_;
  std::vector<uint16_t> pmt_pids_;
  TableMemory pat_;
  std::vector<TableMemory> pmts_;

  uint64_t offset_ = 0;
  Flag flag_ = Flag::NONE;
  bool have_dts_ = false;
  uint64_t last_dts_ = 0;  // latest audio or video DTS out
  uint32_t frame_ = 0;     // its stream's frame step
  bool have_pcr_ = false;
  uint64_t last_pcr_ = 0;  // base, out
  // The first PCR of the last segment that had one, and the seconds from it
  // to the start of the current segment: where the current one's PCR should be.
  bool have_seg_pcr_ = false;
  uint64_t seg_pcr_ = 0;
  double seg_span_ = 0;
  bool cur_has_pcr_ = false;
  uint64_t cur_first_pcr_ = 0;
};

}  // namespace tsfix
