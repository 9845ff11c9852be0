#pragma once
// PAT and PMT sections as far as boundaries need them: their version, their
// CRC, and which PIDs they name.
#include <cstddef>
#include <cstdint>

#include "tsfix/ts_packet.h"

namespace tsfix {

// A section lying wholly inside one packet (PATs and PMTs of real streams do).
struct Section {
  uint8_t* data = nullptr;
  size_t len = 0;
  uint8_t table_id() const { return data[0]; }
  uint16_t extension() const { return uint16_t(data[3] << 8 | data[4]); }  // program number of a PMT
  unsigned version() const { return (data[5] >> 1) & 31; }
  bool current() const { return (data[5] & 1) != 0; }
};

constexpr uint8_t kTablePat = 0x00;
constexpr uint8_t kTablePmt = 0x02;

// The section that starts in this packet, when it is whole within it, long
// enough for a long-form header and its CRC checks.
bool section_in_packet(uint8_t* packet, Section* s);
// Sets the version number and writes the CRC for it.
void set_version(Section* s, unsigned version);

// Calls f(pid) for every program map PID of a PAT.
template <typename F>
void for_each_pmt_pid(const Section& pat, F f) {
  for (size_t i = 8; i + 4 <= pat.len - 4; i += 4) {
    const uint16_t program = uint16_t(pat.data[i] << 8 | pat.data[i + 1]);
    if (program != 0) f(uint16_t((pat.data[i + 2] & 0x1F) << 8 | pat.data[i + 3]));
  }
}

// Calls f(stream_type, pid) for every elementary stream of a PMT.
template <typename F>
void for_each_stream(const Section& pmt, F f) {
  if (pmt.len < 16) return;
  size_t i = 12 + (size_t(pmt.data[10] & 0x0F) << 8 | pmt.data[11]);
  while (i + 5 <= pmt.len - 4) {
    f(pmt.data[i], uint16_t((pmt.data[i + 1] & 0x1F) << 8 | pmt.data[i + 2]));
    i += 5 + (size_t(pmt.data[i + 3] & 0x0F) << 8 | pmt.data[i + 4]);
  }
}

// Audio and video stream types: the streams whose clock sets the timeline.
bool is_av_stream_type(uint8_t type);

// What a table said last and the version it went out with, so that a table
// whose content changes at a boundary goes out with the next version even
// when both sources numbered theirs alike.
struct TableMemory {
  bool known = false;
  uint16_t key = 0;  // program number of a PMT
  unsigned out_version = 0;
  size_t len = 0;
  uint8_t body[kPacket];  // the section without its CRC, version bits cleared

  // Takes in `s` and returns the version it goes out with: the last one
  // for the same content, the next one (mod 32) for another. Without
  // `renumber` the section's own version is kept and remembered.
  unsigned take(const Section& s, bool renumber);
};

}  // namespace tsfix
