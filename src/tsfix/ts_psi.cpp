/*
 * Finds and checks a PAT or PMT section lying in one packet, writes a new version number with a
 * CRC to match, tells audio and video stream types apart, and remembers each table's last content
 * so a changed table can go out under the next version number.
 */
#include "tsfix/ts_psi.h"

#include <cstring>

namespace tsfix {

bool section_in_packet(uint8_t* packet, Section* s) {
  const size_t off = payload_offset(packet);
  if (off == 0 || !unit_start(packet)) return false;
  // The pointer field at the payload start counts the bytes to skip before the section: with a
  // payload at 4 and pointer 0 the section starts at 5.
  const size_t start = off + 1 + packet[off];
  if (start + 3 > kPacket) return false;
  uint8_t* d = packet + start;
  // section_length counts the bytes after byte 2, so 3 is added; only its low 12 bits are read.
  const size_t len = 3 + (size_t(d[1] & 0x0F) << 8 | d[2]);
  // Long form: 8 header bytes and the CRC at least.
  if ((d[1] & 0x80) == 0 || len < 12 || start + len > kPacket) return false;
  if (crc32_mpeg(d, len) != 0) return false;
  s->data = d;
  s->len = len;
  return true;
}

void set_version(Section* s, unsigned version) {
  // 0xC1 keeps the two reserved bits and current_next_indicator; the version is taken mod 32.
  s->data[5] = uint8_t((s->data[5] & 0xC1) | ((version & 31) << 1));
  // The CRC covers everything before its own four bytes, so the whole section then checks to 0
  // again.
  const uint32_t crc = crc32_mpeg(s->data, s->len - 4);
  uint8_t* c = s->data + s->len - 4;
  c[0] = uint8_t(crc >> 24);
  c[1] = uint8_t(crc >> 16);
  c[2] = uint8_t(crc >> 8);
  c[3] = uint8_t(crc);
}

bool is_av_stream_type(uint8_t type) {
  switch (type) {
    case 0x01: case 0x02: case 0x10: case 0x1B: case 0x24: case 0x42: case 0xEA:  // video
    case 0x03: case 0x04: case 0x0F: case 0x11: case 0x81: case 0x87:             // audio
      return true;
    default:
      return false;
  }
}

unsigned TableMemory::take(const Section& s, bool renumber) {
  const size_t n = s.len - 4;
  // Equal content means the same bytes outside the version bits, with the CRC left out.
  const bool same = known && n == len && memcmp(body, s.data, 5) == 0 &&
                    (body[5] == (s.data[5] & 0xC1)) && memcmp(body + 6, s.data + 6, n - 6) == 0;
  if (!same) {
    memcpy(body, s.data, n);
    body[5] = uint8_t(body[5] & 0xC1);
    len = n;
  }
  if (!renumber)
    out_version = s.version();
  else if (!same)
    out_version = known ? (out_version + 1) & 31 : s.version();
  known = true;
  return out_version;
}

}  // namespace tsfix
