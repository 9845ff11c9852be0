/*
 * Measures an ID3v2 tag from its header and searches its frames for a private frame whose owner is
 * kTimestampOwner, returning the low 33 bits of that frame's 8-byte big-endian value. Any
 * malformed, truncated or older-version tag yields -1.
 */
#include "remux/id3_timestamp.h"

#include <cstring>

namespace {

const char kTimestampOwner[] = "com.apple.streaming.transportStreamTimestamp";

// Each byte holds 7 bits, so bytes 00 00 02 01 give 2*128+1 = 257.
uint32_t syncsafe(const uint8_t* p) {
  return (uint32_t(p[0] & 0x7f) << 21) | (uint32_t(p[1] & 0x7f) << 14) |
         (uint32_t(p[2] & 0x7f) << 7) | uint32_t(p[3] & 0x7f);
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

size_t id3_tag_length(const uint8_t* d, size_t n) {
  // Returns 0 when a version byte is 0xff.
  if (n < kId3HeaderSize || memcmp(d, "ID3", 3) != 0 || d[3] == 0xff || d[4] == 0xff) return 0;
  // A size byte with its top bit set is not syncsafe, so the data is not taken as a tag.
  if ((d[6] | d[7] | d[8] | d[9]) & 0x80) return 0;
  const bool footer = (d[5] & 0x10) != 0;
  return kId3HeaderSize + syncsafe(d + 6) + (footer ? kId3HeaderSize : 0);
}

int64_t id3_transport_timestamp(const std::string& tag) {
  const uint8_t* d = reinterpret_cast<const uint8_t*>(tag.data());
  const size_t len = id3_tag_length(d, tag.size());
  // A length beyond the string means the tag has not fully arrived.
  if (len == 0 || len > tag.size()) return -1;
  const int version = d[3];
  const size_t frames_end = kId3HeaderSize + syncsafe(d + 6);
  size_t pos = kId3HeaderSize;
  if (d[5] & 0x40) {  // extended header: its size counts itself in version 4 only
    if (frames_end < pos + 4) return -1;
    // In version 3 the size excludes its own 4-byte field, hence the added 4.
    pos += version >= 4 ? syncsafe(d + pos) : be32(d + pos) + 4;
  }
  // Version 2 frames have 6-byte headers and never carry this frame.
  if (version < 3) return -1;
  while (pos + 10 <= frames_end) {
    const uint8_t* f = d + pos;
    if (f[0] == 0) break;  // padding
    const size_t size = version >= 4 ? syncsafe(f + 4) : be32(f + 4);
    // Written as a subtraction so a huge size cannot overflow; the loop condition keeps frames_end
    // - pos - 10 from wrapping.
    if (size > frames_end - pos - 10) break;
    const size_t owner_len = sizeof kTimestampOwner;  // with its terminating zero
    // The payload must be exactly the owner string with its zero plus the 8-byte value.
    if (memcmp(f, "PRIV", 4) == 0 && size == owner_len + 8 &&
        memcmp(f + 10, kTimestampOwner, owner_len) == 0) {
      const uint8_t* v = f + 10 + owner_len;
      uint64_t ts = 0;
      for (int i = 0; i < 8; ++i) ts = (ts << 8) | v[i];
      return static_cast<int64_t>(ts & ((uint64_t(1) << 33) - 1));
    }
    pos += 10 + size;
  }
  return -1;
}
