/*
 * Reads an MPEG transport stream packet by packet to count continuity, clock and timestamp faults,
 * and offers byte-level helpers for comparing and inspecting single packets. check_ts keeps
 * continuity state per PID and one running PCR across all PIDs. It parses table sections on PID 0
 * and on the PIDs the PAT names, and follows DTS order by PES stream id. summary turns the
 * counters into one line for a failing assertion. The ts_* helpers read fields straight from the
 * 188-byte packet at a given offset and return 0x1fff, or a default head, when the packet is out
 * of range.
 */
#include "ts_check.h"

#include <cstdlib>
#include <sstream>

#include "tsfix/ts_packet.h"
#include "tsfix/ts_psi.h"

using namespace tsfix;

namespace {

// Serves both as continuity state per PID and as timestamp state per stream id. dup_used allows
// one repeated packet per continuity value.
struct PidTrack {
  bool seen = false;
  unsigned cc = 0;
  bool dup_used = false;
  bool has_dts = false;
  uint64_t dts = 0;
};

// Only changes are recorded: versions 3, 3, 4, 3 give {3, 4, 3}.
void note_version(std::vector<unsigned>* v, unsigned version) {
  if (v->empty() || v->back() != version) v->push_back(version);
}

}  // namespace

std::string TsReport::summary() const {
  std::ostringstream o;
  o << "packets " << packets << ", CC errors not announced " << cc_errors << ", PCR flags " << pcr_flags
    << ", PCR jumps without flag " << pcr_jumps_unflagged << ", PCR back " << pcr_back
    << ", PCR steps over 1 s " << pcr_over_1s << ", DTS back " << dts_back << ", DTS steps over 1 s "
    << dts_over_1s << ", PAT versions";
  for (unsigned v : pat_versions) o << ' ' << v;
  for (const auto& p : pmt_versions) {
    o << ", PMT " << p.first << " versions";
    for (unsigned v : p.second) o << ' ' << v;
  }
  if (lost_sync) o << ", bytes out of sync " << lost_sync;
  if (bad_crc) o << ", bad CRCs " << bad_crc;
  return o.str();
}

TsReport check_ts(const uint8_t* data, size_t n) {
  TsReport r;
  // One entry for each of the 8192 values a 13-bit PID can take, and one for each of the 256
  // stream ids.
  std::vector<PidTrack> pids(8192);
  std::vector<bool> pmt(8192, false);
  std::vector<PidTrack> by_stream_id(256);
  bool have_pcr = false;
  uint64_t last_pcr = 0;
  size_t i = 0;
  // Resyncs one byte at a time; a trailing partial packet is ignored.
  while (i + kPacket <= n) {
    if (data[i] != kSync) {
      ++r.lost_sync;
      ++i;
      continue;
    }
    uint8_t* p = const_cast<uint8_t*>(data + i);
    i += kPacket;
    ++r.packets;
    const uint16_t pid = pid_of(p);
    // Packets with the transport error flag and null packets still count in packets but skip every
    // check.
    if (transport_error(p) || pid == kNullPid) continue;
    const bool payload = has_payload(p);
    if (!payload && !has_adaptation(p)) continue;
    const bool flagged = discontinuity_flag(p);
    PidTrack& t = pids[pid];
    const unsigned cc = cc_of(p);
    if (t.seen && !flagged) {
      // A packet with payload advances the counter mod 16 (15 is followed by 0); one with only an
      // adaptation field keeps it. One repeat of the last counter with payload is a legal
      // duplicate, but a second repeat in a row is an error. A discontinuity flag skips the check.
      const unsigned expect = payload ? (t.cc + 1) & 15 : t.cc;
      const bool dup = payload && cc == t.cc && !t.dup_used;
      if (cc != expect && !dup) ++r.cc_errors;
      t.dup_used = dup;
    }
    t.seen = true;
    t.cc = cc;
    if (has_pcr(p)) {
      // All PIDs share one PCR clock. A step of 0.7 s without a flag counts as an unflagged jump
      // but not as a step over 1 s; a backward step counts in both pcr_back and, unless flagged,
      // jumps.
      const uint64_t b = pcr_base(p);
      if (flagged) ++r.pcr_flags;
      if (have_pcr) {
        const int64_t step = ts_diff(b, last_pcr);
        if (step < 0) ++r.pcr_back;
        if (step > int64_t(kTicksPerSecond)) ++r.pcr_over_1s;
        if ((step < 0 || step > int64_t(kTicksPerSecond / 2)) && !flagged) ++r.pcr_jumps_unflagged;
      }
      have_pcr = true;
      last_pcr = b;
    }
    if (!payload || !unit_start(p)) continue;
    Section s;
    // PMT PIDs are learned only from PATs already read, so packets of a PMT before the first PAT
    // fall through to the PES checks below.
    if (pid == 0 || pmt[pid]) {
      const size_t off = payload_offset(p);
      if (!section_in_packet(p, &s)) {
        // A section that does not parse counts as a bad CRC only when its section syntax indicator
        // (0x80 of the byte after the table id) is set; others are skipped uncounted.
        if (off && off + 1 + p[off] + 3 <= kPacket && (p[off + 1 + p[off] + 1] & 0x80)) ++r.bad_crc;
        continue;
      }
      if (pid == 0 && s.table_id() == kTablePat) {
        note_version(&r.pat_versions, s.version());
        for_each_pmt_pid(s, [&pmt](uint16_t m) { pmt[m] = true; });
      } else if (s.table_id() == kTablePmt) {
        note_version(&r.pmt_versions[s.extension()], s.version());
      }
      continue;
    }
    PesStamps st;
    // PIDs below 0x20 are left to tables, and only audio and video stream ids are followed.
    if (pid < 0x20 || !find_pes_stamps(p, &st) || !is_av_stream_id(st.stream_id)) continue;
    // By stream id, not PID: an ad's picture on another PID is the same picture to the viewer.
    PidTrack& e = by_stream_id[st.stream_id];
    // Uses the DTS when present, else the PTS.
    const uint64_t d = read_timestamp(st.dts ? st.dts : st.pts);
    if (e.has_dts) {
      const int64_t step = ts_diff(d, e.dts);
      if (step < 0) ++r.dts_back;
      if (step > int64_t(kTicksPerSecond)) ++r.dts_over_1s;
    }
    e.has_dts = true;
    e.dts = d;
  }
  return r;
}

// Only two differences are tolerated: at byte 3 the low nibble (the continuity counter), and at
// byte 5 the discontinuity bit 0x80 when want's packet has an adaptation field of nonzero length.
// Counters 5 and 7 differ by 0x02 at byte 3 and pass. Strings of different length never match.
bool equal_but_counters_and_flags(const std::string& got, const std::string& want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == want[i]) continue;
    const size_t at = i % kPacket;
    const uint8_t d = uint8_t(got[i] ^ want[i]);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(want.data()) + (i - at);
    // The high nibble of byte 3 holds scrambling and adaptation control, which must still match.
    if (at == 3 && (d & 0xF0) == 0) continue;
    if (at == 5 && d == 0x80 && has_adaptation(p) && p[4] > 0) continue;
    return false;
  }
  return true;
}

TsHead ts_head(const std::string& s, size_t at) {
  TsHead h;
  if (at + 188 > s.size() || s[at] != 0x47) return h;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
  h.pid = static_cast<unsigned>(p[1] & 0x1f) << 8 | p[2];
  h.unit_start = (p[1] & 0x40) != 0;
  h.cc = p[3] & 0x0f;
  // Random access needs an adaptation field, a nonzero adaptation length and bit 0x40 of the flags
  // byte.
  h.random_access = (p[3] & 0x20) != 0 && p[4] > 0 && (p[5] & 0x40) != 0;
  return h;
}

// The table section that starts in the TS packet at `at` of `s`, or null.
static const uint8_t* section_in(const std::string& s, size_t at) {
  if (at + 188 > s.size()) return nullptr;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
  // The payload starts after the 4-byte header, plus the length byte and field when an adaptation
  // field is present: a length of 7 gives 12.
  const size_t payload = (p[3] & 0x20) ? 5 + p[4] : 4;
  // Rejects a table start at or past the packet end, with the pointer field skipped.
  if (payload >= 188 || payload + 1 + p[payload] >= 188) return nullptr;
  return p + payload + 1 + p[payload];
}

unsigned ts_pmt_pid(const std::string& s, size_t at) {
  const uint8_t* section = section_in(s, at);
  if (!section) return 0x1fff;
  const uint8_t* end = reinterpret_cast<const uint8_t*>(s.data() + at + 188);
  // PAT entries start 8 bytes into the section as 4-byte program and PID pairs. The entry of
  // program 0 is skipped, so the PID of the first other program is returned.
  for (const uint8_t* e = section + 8; e + 4 <= end; e += 4)
    if ((e[0] << 8 | e[1]) != 0) return static_cast<unsigned>(e[2] & 0x1f) << 8 | e[3];
  return 0x1fff;
}

unsigned ts_first_stream_pid(const std::string& s, size_t at) {
  const uint8_t* section = section_in(s, at);
  if (!section) return 0x1fff;
  const uint8_t* end = reinterpret_cast<const uint8_t*>(s.data() + at + 188);
  // After table id, section length, program, version, numbers, PCR PID: the
  // program info, then the streams (type, PID, ...).
  if (section + 12 > end) return 0x1fff;
  // program_info_length is the low 12 bits of bytes 10 and 11. The first stream entry follows it,
  // with its PID in the low 13 bits of its second and third bytes.
  const uint8_t* e = section + 12 + ((section[10] & 0x0fu) << 8 | section[11]);
  if (e + 3 > end) return 0x1fff;
  return static_cast<unsigned>(e[1] & 0x1f) << 8 | e[2];
}
