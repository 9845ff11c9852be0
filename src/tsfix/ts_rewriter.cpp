/*
 * Rewrites a TS stream segment by segment. begin_segment puts the rewriter in PROBE; take then
 * confirms TS by a PAT whose CRC checks, counts a boundary in enter_segment, and with a continuous
 * timeline first reads the segment's opening clock in look_ahead and picks a shift in
 * choose_offset. Each packet then has its continuity counter lined up, its PCR, PTS and DTS
 * shifted, and PAT and PMT versions renumbered. The shift, the pending flag, the latest DTS and
 * PCR out and the PCR reference carry from one segment to the next.
 */
#include "tsfix/ts_rewriter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tsfix {

namespace {

// Frame step assumed where a stream has not shown its own yet (25 fps).
constexpr uint32_t kDefaultFrame = kTicksPerSecond / 25;

uint64_t ticks(double seconds) {
  // Zero, negative or NaN gives 0 ticks; 2.5 s gives 225000, and over 1e6 s is capped before the
  // wrap mask.
  if (!(seconds > 0)) return 0;
  return static_cast<uint64_t>(std::llround(std::min(seconds, 1e6) * kTicksPerSecond)) & kTsMask;
}

bool contains(const std::vector<uint16_t>& v, uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

const char* boundary_name(Boundary b) {
  switch (b) {
    case Boundary::NONE: return "none";
    case Boundary::SWITCH: return "variant switch";
    case Boundary::HOLE: return "hole";
    case Boundary::RESTART: return "packager restart";
    case Boundary::DISCONTINUITY: return "discontinuity";
  }
  return "?";
}

TsRewriter::TsRewriter(bool continuous_timeline)
    : continuous_(continuous_timeline), pids_(8192), is_pmt_(8192, false) {}

void TsRewriter::begin_segment(const SegmentStart& s) {
  // A segment that had a PCR becomes the reference and the span starts at its duration; one
  // without adds its duration to the old span. After a 6 s segment with a PCR, a 6 s one without,
  // and 2 s skipped, the span is 14 s.
  if (cur_has_pcr_) {
    have_seg_pcr_ = true;
    seg_pcr_ = cur_first_pcr_;
    seg_span_ = seg_.duration;
  } else {
    seg_span_ += seg_.duration;
  }
  seg_span_ += s.skipped;
  cur_has_pcr_ = false;
  seg_ = s;
  state_ = State::PROBE;
}

bool TsRewriter::raise_boundary(Boundary b) {
  if (state_ != State::PROBE) return false;
  seg_.boundary = stronger(seg_.boundary, b);
  return true;
}

size_t TsRewriter::take(uint8_t* p, size_t n, bool final) {
  size_t out = n;
  if (state_ == State::PROBE) {
    bool decided = false;
    const bool ts = probe(p, n, final, &decided);
    // Nothing goes out until the probe decides; the same bytes come again with more.
    if (!decided) return 0;
    if (ts)
      enter_segment();
    else
      state_ = State::PASS;
  }
  if (state_ == State::LOOKAHEAD) {
    if (!look_ahead(p, n, final)) return 0;
    choose_offset();
    state_ = State::REWRITE;
  }
  if (state_ == State::REWRITE) {
    size_t done = 0;
    while (done + kPacket <= n) {
      // Lost sync: what follows is not ours to judge.
      if (p[done] != kSync) {
        state_ = State::PASS;
        break;
      }
      packet(p + done);
      done += kPacket;
    }
    // During REWRITE, only whole packets go out before the end, so a torn packet is rewritten once
    // it is whole; after lost sync all n bytes go.
    if (state_ == State::REWRITE && !final) out = done;
  }
  if (final) state_ = State::OUTSIDE;
  return out;
}

bool TsRewriter::probe(const uint8_t* p, size_t n, bool final, bool* decided) const {
  const size_t whole = std::min(n / kPacket, kProbePackets);
  *decided = true;
  for (size_t i = 0; i < whole; ++i) {
    uint8_t* q = const_cast<uint8_t*>(p + i * kPacket);
    if (q[0] != kSync) return false;
    Section s;
    // Sync bytes alone are easily had by chance; a PAT whose CRC checks is not.
    if (pid_of(q) == 0 && section_in_packet(q, &s) && s.table_id() == kTablePat) return true;
  }
  *decided = whole == kProbePackets || final;
  return false;
}

void TsRewriter::enter_segment() {
  ++counts_.segments_ts;
  state_ = State::REWRITE;
  // The first TS segment never counts as a boundary, since nothing has gone out before it.
  if (seg_.boundary != Boundary::NONE && any_ts_) {
    ++epoch_;
    ++counts_.boundaries;
    const Flag f = seg_.boundary >= Boundary::RESTART ? Flag::ALWAYS : Flag::IF_JUMP;
    // A pending ALWAYS is not weakened by a later boundary's IF_JUMP.
    if (flag_ != Flag::ALWAYS) flag_ = f;
    if (continuous_) {
      la_ = Lookahead();
      state_ = State::LOOKAHEAD;
    } else {
      have_dts_ = false;  // a new timeline: its own latest DTS
    }
  }
  any_ts_ = true;
}

bool TsRewriter::look_ahead(uint8_t* p, size_t n, bool final) {
  auto all_stamped = [this] {
    if (!la_.pmt_seen || la_.av_pids.empty()) return false;
    for (uint16_t pid : la_.av_pids)
      if (!contains(la_.stamped, pid)) return false;
    return true;
  };
  // `scanned` persists between calls because the held-back bytes come again at the front of `p`.
  while (la_.scanned + kPacket <= n && !all_stamped()) {
    uint8_t* q = p + la_.scanned;
    // On lost sync the scan ends and the offset is chosen from what was read.
    if (q[0] != kSync) return true;
    la_.scanned += kPacket;
    if (transport_error(q)) continue;
    const uint16_t pid = pid_of(q);
    if (has_pcr(q) && !la_.have_pcr) {
      la_.have_pcr = true;
      la_.first_pcr = pcr_base(q);
    }
    if (!unit_start(q)) continue;
    Section s;
    if (pid == 0) {
      if (section_in_packet(q, &s) && s.table_id() == kTablePat && s.current()) {
        la_.pmt_pids.clear();
        for_each_pmt_pid(s, [this](uint16_t m) { la_.pmt_pids.push_back(m); });
      }
      continue;
    }
    if (contains(la_.pmt_pids, pid)) {
      if (section_in_packet(q, &s) && s.table_id() == kTablePmt && s.current()) {
        la_.pmt_seen = true;
        for_each_stream(s, [this](uint8_t type, uint16_t es) {
          if (is_av_stream_type(type) && !contains(la_.av_pids, es)) la_.av_pids.push_back(es);
        });
      }
      continue;
    }
    PesStamps st;
    if (pid < 0x20 || pid == kNullPid || !find_pes_stamps(q, &st) || !is_av_stream_id(st.stream_id))
      continue;
    const uint64_t d = read_timestamp(st.dts ? st.dts : st.pts);
    // The earliest DTS on the 33-bit circle, using the PTS where there is no DTS.
    if (!la_.have_dts || ts_diff(d, la_.first_dts) < 0) la_.first_dts = d;
    la_.have_dts = true;
    if (!contains(la_.stamped, pid)) la_.stamped.push_back(pid);
  }
  // Waiting ends at the segment's end, once every audio and video PID has a stamp, or after
  // kLookaheadBytes.
  return final || all_stamped() || la_.scanned >= kLookaheadBytes;
}

void TsRewriter::choose_offset() {
  // With no clock the offset stays and the pending flag is left to pcr().
  if (!la_.have_dts && !la_.have_pcr) return;  // no clock to join: the flag says it
  const uint64_t first = la_.have_dts ? la_.first_dts : la_.first_pcr;
  uint64_t end;
  // The expected start is the last DTS out plus one frame step, or the reference PCR plus the span
  // since it.
  if (have_dts_)
    end = ts_add(last_dts_, frame_ ? frame_ : kDefaultFrame);
  else if (have_seg_pcr_)
    end = ts_add(seg_pcr_, ticks(seg_span_));
  else
    return;
  have_dts_ = false;
  // The timeline is joined here, so no discontinuity flag is wanted.
  flag_ = Flag::NONE;
  // Variants and holes mostly keep the clock: then nothing moves.
  if (seg_.boundary <= Boundary::HOLE && std::llabs(ts_diff(ts_add(first, offset_), end)) <= kJumpTicks)
    return;
  // The shift that maps `first` exactly onto `end`.
  uint64_t off = (end - first) & kTsMask;
  if (la_.have_pcr && have_pcr_) {
    // The PCR may lead the DTS by more than it did before: it must not go back.
    const int64_t back = ts_diff(last_pcr_, ts_add(la_.first_pcr, off));
    // Only a backward step of less than a quarter wrap counts; the PCR then lands one tick past
    // the last one out.
    if (back >= 0 && back < int64_t(kTsWrap / 4)) off = ts_add(off, uint64_t(back) + 1);
  }
  offset_ = off;
}

void TsRewriter::packet(uint8_t* p) {
  if (transport_error(p)) return;
  const uint16_t pid = pid_of(p);
  const bool payload = has_payload(p);
  if (pid == kNullPid || (!payload && !has_adaptation(p))) return;
  Pid& s = pids_[pid];
  unsigned cc = cc_of(p);
  // Before the first boundary, counters go out as received.
  if (epoch_ != 0) {
    if (s.epoch != epoch_) {
      // First packet of this PID since the boundary: line it up with its
      // last one; a PID new to the stream keeps its own counter.
      s.epoch = epoch_;
      // Example: last counter 7, new one 2 with payload: delta (7+1-2)&15 = 6, so it goes out as
      // 8. Without payload the counter repeats, so no +1.
      s.delta = s.seen ? uint8_t((s.last_cc + (payload ? 1u : 0u) - cc) & 15) : 0;
    }
    if (s.delta != 0) {
      cc = (cc + s.delta) & 15;
      set_cc(p, cc);
      ++counts_.cc_rewritten;
    }
  }
  s.last_cc = uint8_t(cc);
  s.seen = true;
  if (has_pcr(p)) pcr(p);
  if (!payload || !unit_start(p)) return;
  // PMT PIDs are those of the last PAT rewritten; PES is read only above the reserved PIDs below
  // 0x20.
  if (pid == 0 || is_pmt_[pid])
    table(p, pid);
  else if (pid >= 0x20)
    pes(p, s);
}

void TsRewriter::pcr(uint8_t* p) {
  uint64_t b = pcr_base(p);
  if (offset_ != 0) {
    b = ts_add(b, offset_);
    set_pcr_base(p, b);
    ++counts_.stamps_shifted;
  }
  // The first PCR of a segment is both the next reference and where the pending flag is settled.
  if (!cur_has_pcr_) {
    cur_has_pcr_ = true;
    cur_first_pcr_ = b;
    bool mark = flag_ == Flag::ALWAYS;
    if (flag_ == Flag::IF_JUMP)
      mark = have_seg_pcr_ && std::llabs(ts_diff(b, ts_add(seg_pcr_, ticks(seg_span_)))) > kJumpTicks;
    if (mark && !discontinuity_flag(p)) {
      set_discontinuity_flag(p);
      ++counts_.pcr_flags;
    }
    // The flag is settled once per segment, marked or not.
    flag_ = Flag::NONE;
  }
  last_pcr_ = b;
  have_pcr_ = true;
}

void TsRewriter::pes(uint8_t* p, Pid& s) {
  PesStamps st;
  if (!find_pes_stamps(p, &st)) return;
  uint64_t pts = read_timestamp(st.pts);
  uint64_t dts = st.dts ? read_timestamp(st.dts) : pts;
  if (offset_ != 0) {
    pts = ts_add(pts, offset_);
    dts = ts_add(dts, offset_);
    write_timestamp(st.pts, pts);
    if (st.dts) write_timestamp(st.dts, dts);
    ++counts_.stamps_shifted;
  }
  // Other streams are shifted but do not feed the frame step or the latest DTS.
  if (!is_av_stream_id(st.stream_id)) return;
  if (s.has_dts) {
    const int64_t step = ts_diff(dts, s.last_dts);
    // Only steps from just above 0 to kJumpTicks count as a frame; a jump or a step back keeps the
    // old one.
    if (step > 0 && step <= kJumpTicks) s.frame = uint32_t(step);
  }
  s.last_dts = dts;
  s.has_dts = true;
  // The latest DTS across all audio and video PIDs, compared on the circle.
  if (!have_dts_ || ts_diff(dts, last_dts_) >= 0) {
    last_dts_ = dts;
    frame_ = s.frame;
    have_dts_ = true;
  }
}

void TsRewriter::table(uint8_t* p, uint16_t pid) {
  Section s;
  if (!section_in_packet(p, &s) || !s.current()) return;
  TableMemory* m = nullptr;
  if (pid == 0) {
    if (s.table_id() != kTablePat) return;
    m = &pat_;
    // Marks from the previous PAT are cleared before the new PMT PIDs are marked.
    for (uint16_t old : pmt_pids_) is_pmt_[old] = false;
    pmt_pids_.clear();
    for_each_pmt_pid(s, [this](uint16_t pmt) {
      if (pmt == 0 || pmt == kNullPid) return;
      is_pmt_[pmt] = true;
      pmt_pids_.push_back(pmt);
    });
  } else {
    if (s.table_id() != kTablePmt) return;
    for (TableMemory& t : pmts_)
      if (t.key == s.extension()) m = &t;
    if (!m) {
      // Programs come and go over hours of ads; the oldest are forgotten.
      if (pmts_.size() >= 16) pmts_.erase(pmts_.begin());
      pmts_.emplace_back();
      m = &pmts_.back();
      m->key = s.extension();
    }
  }
  // Versions are renumbered only after the first boundary.
  const unsigned v = m->take(s, epoch_ != 0);
  // The packet changes only when the version differs; set_version writes the CRC for it.
  if (v != s.version()) {
    set_version(&s, v);
    ++counts_.table_versions;
  }
}

}  // namespace tsfix
