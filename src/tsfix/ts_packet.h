#pragma once
// Field access on one 188-byte transport packet, in place. Callers have
// checked the sync byte; nothing here reads past the packet.
#include <cstddef>
#include <cstdint>

namespace tsfix {

constexpr size_t kPacket = 188;
constexpr uint8_t kSync = 0x47;
constexpr uint16_t kNullPid = 0x1FFF;
// PTS, DTS and the PCR base count 90 kHz ticks modulo 2^33.
constexpr uint64_t kTsWrap = uint64_t(1) << 33;
constexpr uint64_t kTsMask = kTsWrap - 1;
constexpr uint64_t kTicksPerSecond = 90000;

inline uint16_t pid_of(const uint8_t* p) { return uint16_t((p[1] & 0x1F) << 8 | p[2]); }
inline bool unit_start(const uint8_t* p) { return (p[1] & 0x40) != 0; }
inline bool transport_error(const uint8_t* p) { return (p[1] & 0x80) != 0; }
inline bool has_adaptation(const uint8_t* p) { return (p[3] & 0x20) != 0; }
inline bool has_payload(const uint8_t* p) { return (p[3] & 0x10) != 0; }
inline unsigned cc_of(const uint8_t* p) { return p[3] & 0x0F; }
inline void set_cc(uint8_t* p, unsigned cc) { p[3] = uint8_t((p[3] & 0xF0) | (cc & 0x0F)); }

// Where the payload starts; 0 when there is none or the adaptation field's
// length leaves no room for one.
inline size_t payload_offset(const uint8_t* p) {
  if (!has_payload(p)) return 0;
  const size_t off = has_adaptation(p) ? 5 + size_t(p[4]) : 4;
  return off < kPacket ? off : 0;
}

inline bool has_pcr(const uint8_t* p) { return has_adaptation(p) && p[4] >= 7 && (p[5] & 0x10) != 0; }
inline uint64_t pcr_base(const uint8_t* p) {
  return uint64_t(p[6]) << 25 | uint64_t(p[7]) << 17 | uint64_t(p[8]) << 9 | uint64_t(p[9]) << 1 |
         uint64_t(p[10] >> 7);
}
// The 9-bit extension and the reserved bits stay as they are.
inline void set_pcr_base(uint8_t* p, uint64_t b) {
  p[6] = uint8_t(b >> 25);
  p[7] = uint8_t(b >> 17);
  p[8] = uint8_t(b >> 9);
  p[9] = uint8_t(b >> 1);
  p[10] = uint8_t((p[10] & 0x7F) | ((b & 1) << 7));
}
inline bool discontinuity_flag(const uint8_t* p) { return has_adaptation(p) && p[4] > 0 && (p[5] & 0x80); }
inline void set_discontinuity_flag(uint8_t* p) { p[5] |= 0x80; }

// A PTS or DTS field of a PES header (5 bytes, marker bits kept).
inline uint64_t read_timestamp(const uint8_t* f) {
  return uint64_t((f[0] >> 1) & 7) << 30 | uint64_t(f[1]) << 22 | uint64_t(f[2] >> 1) << 15 |
         uint64_t(f[3]) << 7 | uint64_t(f[4] >> 1);
}
inline void write_timestamp(uint8_t* f, uint64_t t) {
  f[0] = uint8_t((f[0] & 0xF1) | ((t >> 29) & 0x0E));
  f[1] = uint8_t(t >> 22);
  f[2] = uint8_t((f[2] & 1) | ((t >> 14) & 0xFE));
  f[3] = uint8_t(t >> 7);
  f[4] = uint8_t((f[4] & 1) | ((t << 1) & 0xFE));
}

inline uint64_t ts_add(uint64_t t, uint64_t d) { return (t + d) & kTsMask; }
// a - b as the shorter way round the 33-bit circle.
inline int64_t ts_diff(uint64_t a, uint64_t b) {
  const uint64_t d = (a - b) & kTsMask;
  return d >= kTsWrap / 2 ? int64_t(d) - int64_t(kTsWrap) : int64_t(d);
}

// Where the PTS (and the DTS, if any) of a PES header starting in this
// packet lie; false when the packet starts no PES with timestamps or its
// header does not fit in the packet.
struct PesStamps {
  uint8_t stream_id = 0;
  uint8_t* pts = nullptr;
  uint8_t* dts = nullptr;  // null: the DTS is the PTS
};
bool find_pes_stamps(uint8_t* packet, PesStamps* out);
// Audio or video elementary streams: the ones whose clock the timeline follows.
inline bool is_av_stream_id(uint8_t id) { return id >= 0xC0 && id <= 0xEF; }

// CRC-32 of MPEG-2 sections: over a whole section, its CRC included, it is 0.
uint32_t crc32_mpeg(const uint8_t* p, size_t n);

}  // namespace tsfix
