#include "tsfix/ts_packet.h"

namespace tsfix {

namespace {

struct CrcTable {
  uint32_t t[256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[i] = c;
    }
  }
};

// Stream ids whose PES packets have no optional header (and so no timestamps).
bool bare_pes(uint8_t id) {
  return id == 0xBC || id == 0xBE || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xF2 ||
         id == 0xF8 || id == 0xFF;
}

}  // namespace

uint32_t crc32_mpeg(const uint8_t* p, size_t n) {
  static const CrcTable table;
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = (c << 8) ^ table.t[((c >> 24) ^ p[i]) & 0xFF];
  return c;
}

bool find_pes_stamps(uint8_t* packet, PesStamps* out) {
  const size_t off = payload_offset(packet);
  // Start code, stream id, length, two flag bytes, header length, then the stamps.
  if (off == 0 || off + 14 > kPacket) return false;
  const uint8_t* h = packet + off;
  if (h[0] != 0 || h[1] != 0 || h[2] != 1 || bare_pes(h[3]) || (h[6] & 0xC0) != 0x80) return false;
  const unsigned flags = h[7] >> 6;
  if (flags < 2) return false;
  const size_t need = flags == 3 ? 19 : 14;
  if (off + need > kPacket || h[8] < need - 9) return false;
  out->stream_id = h[3];
  out->pts = packet + off + 9;
  out->dts = flags == 3 ? packet + off + 14 : nullptr;
  return true;
}

}  // namespace tsfix
