// Where a segment does not simply follow the one before, and telling the
// rewriter of MPEG-TS joins so before its bytes enter the buffer.
#include "common/log.h"
#include "hls/hlsparser.h"
#include "tsfix/ts_rewriter.h"

void MasterPlaylist::mark_boundary(tsfix::Boundary b, const char* why) {
  if (b > pending_boundary || (b == pending_boundary && !pending_why)) pending_why = why;
  pending_boundary = tsfix::stronger(pending_boundary, b);
}

void MasterPlaylist::log_new_run(uint64_t seq, tsfix::Boundary b) const {
  const char* why = b == pending_boundary && pending_why ? pending_why : tsfix::boundary_name(b);
  LOG_OUT("chunk (seq " << seq << ") starts a new run: " << why);
}

void MasterPlaylist::begin_ts_segment(const Chunk& c) {
  if (!ts_fix) {
    ts_fix.reset(new tsfix::TsRewriter(continuous_timeline));
    tsfix::TsRewriter* rw = ts_fix.get();
    buffer->filter = [rw](char* p, uint64_t n, bool final) {
      return rw->take(reinterpret_cast<uint8_t*>(p), static_cast<size_t>(n), final);
    };
  }
  tsfix::SegmentStart s;
  s.boundary = pending_boundary;
  s.skipped = pending_skipped;
  s.duration = c.duration;
  if (c.discontinuity) s.boundary = tsfix::stronger(s.boundary, tsfix::Boundary::DISCONTINUITY);
  if (delivered_any && !last_variant_url.empty() && last_variant_url != variant_playlist->url)
    s.boundary = tsfix::stronger(s.boundary, tsfix::Boundary::SWITCH);
  if (delivered_any && c.seq > last_seq + 1) {
    // Segments the playlist moved past before we got them: a hole too.
    s.boundary = tsfix::stronger(s.boundary, tsfix::Boundary::HOLE);
    s.skipped += static_cast<double>(c.seq - last_seq - 1) * c.duration;
  }
  // Before the stream's first segment nothing runs that a new run could follow.
  if (last_variant_url.empty()) s.boundary = tsfix::Boundary::NONE;
  if (s.boundary != tsfix::Boundary::NONE) log_new_run(c.seq, s.boundary);
  pending_boundary = tsfix::Boundary::NONE;
  pending_why = nullptr;
  pending_skipped = 0;
  ts_fix->begin_segment(s);
}

void MasterPlaylist::refetch_ts_segment(const Chunk& c) {
  if (!ts_fix || pending_boundary == tsfix::Boundary::NONE) return;
  const tsfix::Boundary b = pending_boundary;
  if (!last_variant_url.empty()) {
    if (!ts_fix->raise_boundary(b)) return;
    log_new_run(c.seq, b);
  }
  pending_boundary = tsfix::Boundary::NONE;
  pending_why = nullptr;
}

void MasterPlaylist::end_ts_segment(bool got) {
  buffer->flush_held();
  if (got) {
    last_variant_url = variant_playlist->url;
    return;
  }
  // The seconds it leaves out count once the next segment's number shows them.
  mark_boundary(tsfix::Boundary::HOLE);
}
