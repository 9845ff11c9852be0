#pragma once
// What a transport stream looks like to a strict demuxer: continuity errors
// it was not told about, clock jumps without the flag, table versions, and
// how the timestamps move. Used on the rewriter's output and on whole
// streams read through the server.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct TsReport {
  uint64_t packets = 0;
  uint64_t lost_sync = 0;          // bytes skipped to find the next sync byte
  uint64_t cc_errors = 0;          // counter steps that no discontinuity flag announced
  uint64_t pcr_flags = 0;          // discontinuity_indicator set on a PCR packet
  uint64_t pcr_jumps_unflagged = 0;  // PCR back, or on by more than 0.5 s, unannounced
  uint64_t pcr_back = 0;           // PCR steps back, flagged or not
  uint64_t pcr_over_1s = 0;        // PCR steps forward by more than a second
  uint64_t dts_back = 0;           // audio/video DTS steps back, per stream id
  uint64_t dts_over_1s = 0;        // audio/video DTS steps over a second, per stream id
  std::vector<unsigned> pat_versions;  // each change as it came
  std::map<uint16_t, std::vector<unsigned>> pmt_versions;  // per program number
  uint64_t bad_crc = 0;            // PAT/PMT sections whose CRC fails
  std::string summary() const;
};

TsReport check_ts(const uint8_t* data, size_t n);

// Equal but for what a join may change in a packet header without a new
// table: the continuity counters and the discontinuity flags.
bool equal_but_counters_and_flags(const std::string& got, const std::string& want);

// The header of the TS packet at `at` of `s`, as far as where a player may
// start concerns it (PID 0x1fff where there is no whole packet).
struct TsHead {
  unsigned pid = 0x1fff;
  bool unit_start = false;
  bool random_access = false;
  unsigned cc = 0;
};
TsHead ts_head(const std::string& s, size_t at);
// The PID of the PMT of the first program that the PAT packet at `at` names.
unsigned ts_pmt_pid(const std::string& s, size_t at);
// The PID of the first stream that the PMT packet at `at` lists.
unsigned ts_first_stream_pid(const std::string& s, size_t at);
