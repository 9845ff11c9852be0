#pragma once
// Transport packets built by hand, as small as the tests need them.
#include <cstdint>
#include <string>
#include <vector>

#include "tsfix/ts_packet.h"

namespace tsfix_test {

using Packet = std::vector<uint8_t>;
using Bytes = std::vector<uint8_t>;

struct Es {
  uint8_t type;
  uint16_t pid;
};

inline Packet blank(uint16_t pid, unsigned cc, bool start, bool payload = true) {
  Packet p(tsfix::kPacket, 0xFF);
  p[0] = tsfix::kSync;
  p[1] = uint8_t((start ? 0x40 : 0) | (pid >> 8));
  p[2] = uint8_t(pid);
  p[3] = uint8_t((payload ? 0x10 : 0) | (cc & 15));
  return p;
}

inline void put_crc(uint8_t* sec, size_t len_without_crc) {
  const uint32_t c = tsfix::crc32_mpeg(sec, len_without_crc);
  sec[len_without_crc] = uint8_t(c >> 24);
  sec[len_without_crc + 1] = uint8_t(c >> 16);
  sec[len_without_crc + 2] = uint8_t(c >> 8);
  sec[len_without_crc + 3] = uint8_t(c);
}

// A section of `body` (after the 8-byte header) in one packet.
inline Packet section(uint16_t pid, unsigned cc, uint8_t table, uint16_t ext, unsigned version,
                      const Bytes& body) {
  Packet p = blank(pid, cc, true);
  p[4] = 0;  // pointer field
  uint8_t* s = &p[5];
  const size_t len = 8 + body.size() + 4;
  s[0] = table;
  s[1] = uint8_t(0xB0 | ((len - 3) >> 8));
  s[2] = uint8_t(len - 3);
  s[3] = uint8_t(ext >> 8);
  s[4] = uint8_t(ext);
  s[5] = uint8_t(0xC1 | (version << 1));
  s[6] = 0;
  s[7] = 0;
  for (size_t i = 0; i < body.size(); ++i) s[8 + i] = body[i];
  put_crc(s, len - 4);
  return p;
}

inline Packet pat(unsigned cc, unsigned version, uint16_t program, uint16_t pmt_pid) {
  return section(0, cc, 0x00, 1, version,
                 {uint8_t(program >> 8), uint8_t(program), uint8_t(0xE0 | (pmt_pid >> 8)), uint8_t(pmt_pid)});
}

inline Packet pmt(uint16_t pid, unsigned cc, unsigned version, uint16_t program, uint16_t pcr_pid,
                  const std::vector<Es>& streams) {
  Bytes b{uint8_t(0xE0 | (pcr_pid >> 8)), uint8_t(pcr_pid), 0xF0, 0x00};
  for (const Es& e : streams) {
    b.push_back(e.type);
    b.push_back(uint8_t(0xE0 | (e.pid >> 8)));
    b.push_back(uint8_t(e.pid));
    b.push_back(0xF0);
    b.push_back(0x00);
  }
  return section(pid, cc, 0x02, program, version, b);
}

// Adaptation field of `af_len` bytes (after its length byte) with a PCR when asked.
inline void adaptation(Packet& p, bool with_pcr, uint64_t pcr_base, size_t af_len = 7) {
  p[3] |= 0x20;
  p[4] = uint8_t(af_len);
  p[5] = with_pcr ? 0x10 : 0x00;
  if (with_pcr) {
    p[6] = uint8_t(pcr_base >> 25);
    p[7] = uint8_t(pcr_base >> 17);
    p[8] = uint8_t(pcr_base >> 9);
    p[9] = uint8_t(pcr_base >> 1);
    p[10] = uint8_t(((pcr_base & 1) << 7) | 0x7E);
    p[11] = 0x00;
  }
}

inline void stamp(uint8_t* f, unsigned prefix, uint64_t t) {
  f[0] = uint8_t(prefix << 4 | 1);
  f[2] = 1;
  f[4] = 1;
  tsfix::write_timestamp(f, t);
}

// A PES start on `pid` with PTS (and DTS when dts >= 0), optionally a PCR first.
inline Packet pes(uint16_t pid, unsigned cc, uint8_t stream_id, uint64_t pts, int64_t dts = -1,
                  bool with_pcr = false, uint64_t pcr_base = 0) {
  Packet p = blank(pid, cc, true);
  size_t off = 4;
  if (with_pcr) {
    adaptation(p, true, pcr_base);
    off = 12;
  }
  uint8_t* h = &p[off];
  h[0] = 0;
  h[1] = 0;
  h[2] = 1;
  h[3] = stream_id;
  h[4] = 0;
  h[5] = 0;
  h[6] = 0x80;
  h[7] = dts >= 0 ? 0xC0 : 0x80;
  h[8] = dts >= 0 ? 10 : 5;
  stamp(h + 9, dts >= 0 ? 3 : 2, pts);
  if (dts >= 0) stamp(h + 14, 1, uint64_t(dts));
  return p;
}

inline Packet pcr_only(uint16_t pid, unsigned cc, uint64_t pcr_base) {
  Packet p = blank(pid, cc, false, false);
  adaptation(p, true, pcr_base, 183);
  return p;
}

inline Packet payload(uint16_t pid, unsigned cc, uint8_t fill = 0x11) {
  Packet p = blank(pid, cc, false);
  for (size_t i = 4; i < p.size(); ++i) p[i] = fill;
  return p;
}

inline Bytes join(const std::vector<Packet>& ps) {
  Bytes b;
  for (const Packet& p : ps) b.insert(b.end(), p.begin(), p.end());
  return b;
}

inline const uint8_t* packet_at(const Bytes& b, size_t i) { return b.data() + i * tsfix::kPacket; }

// A segment of one program as a packager writes it: PAT, PMT, then `frames`
// video frames from `dts` (a PES start with a PCR and one payload packet
// each); the tables' counters from `psi_cc`, the video's from `cc`.
inline std::string video_segment(uint16_t video, unsigned psi_cc, unsigned cc, uint64_t dts, int frames) {
  std::vector<Packet> ps{pat(psi_cc, 0, 1, 0x1000), pmt(0x1000, psi_cc, 0, 1, video, {{0x1B, video}})};
  for (int i = 0; i < frames; ++i) {
    const uint64_t d = dts + uint64_t(i) * 3600;
    ps.push_back(pes(video, cc + unsigned(2 * i), 0xE0, d, int64_t(d), true, d - 9000));
    ps.push_back(payload(video, cc + unsigned(2 * i + 1)));
  }
  const Bytes b = join(ps);
  return std::string(b.begin(), b.end());
}

}  // namespace tsfix_test
