#include "remux/frame_head.h"

namespace {

// Offset of the byte after the first start code (00 00 01) at or after
// `from`; `n` when there is none.
size_t next_unit(const uint8_t* p, size_t n, size_t from) {
  size_t i = from;
  while (i + 3 <= n) {
    // No start code begins at i, i+1 or i+2 when the third byte is above 1.
    if (p[i + 2] > 1) {
      i += 3;
    } else if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      return i + 3;
    } else {
      ++i;
    }
  }
  return n;
}

// The first unit, when the packet begins with one (zero bytes before the
// start code allowed); `n` when it does not.
size_t first_unit(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n && p[i] == 0) ++i;
  return i >= 2 && i + 1 < n && p[i] == 1 ? i + 1 : n;
}

FrameHead mpeg2_head(const uint8_t* p, size_t n) {
  size_t at = first_unit(p, n);
  // Slices (codes 01-AF) only continue a picture.
  if (at >= n || (p[at] >= 0x01 && p[at] <= 0xaf)) return {};
  FrameHead h{true, false};
  for (; at < n; at = next_unit(p, n, at + 1)) {
    if (p[at] == 0x00) {
      // Picture header: 10 bits of temporal reference, then the coding type.
      h.key = at + 2 < n && ((p[at + 2] >> 3) & 7) == 1;
      return h;
    }
    if (p[at] <= 0xaf) return h;
  }
  return h;
}

// Whether an H.264 SEI payload (after its NAL header, up to `n`) holds a
// recovery point; the emulation prevention bytes are taken out as it reads.
bool has_recovery_point(const uint8_t* p, size_t n) {
  size_t i = 0;
  int zeros = 0;
  auto next = [&](unsigned* b) {
    while (i < n) {
      const uint8_t c = p[i++];
      if (zeros >= 2 && c == 3) {
        zeros = 0;
        continue;
      }
      zeros = c == 0 ? zeros + 1 : 0;
      *b = c;
      return true;
    }
    return false;
  };
  unsigned b = 0;
  while (next(&b) && b != 0x80) {  // 0x80: the trailing bits, no more messages
    uint64_t type = 0, size = 0;
    for (; b == 0xff; type += 255)
      if (!next(&b)) return false;
    type += b;
    if (!next(&b)) return false;
    for (; b == 0xff; size += 255)
      if (!next(&b)) return false;
    size += b;
    if (type == 6) return true;
    for (uint64_t k = 0; k < size; ++k)
      if (!next(&b)) return false;
  }
  return false;
}

FrameHead h264_head(const uint8_t* p, size_t n) {
  size_t at = first_unit(p, n);
  if (at >= n) return {};
  const unsigned first = p[at] & 0x1f;
  if (first >= 1 && first <= 5) {
    // A slice begins a picture only with first_mb_in_slice 0 (its first bit set).
    if (at + 1 >= n || !(p[at + 1] & 0x80)) return {};
  } else if (!(first == 6 || first == 7 || first == 8 || first == 9 || (first >= 13 && first <= 15))) {
    return {};
  }
  FrameHead h{true, false};
  bool recovery = false;
  while (at < n) {
    const unsigned type = p[at] & 0x1f;
    const size_t next = next_unit(p, n, at + 1);
    if (type == 5) {
      h.key = true;
      return h;
    }
    if (type >= 1 && type <= 4) {
      h.key = recovery;
      return h;
    }
    const size_t end = next < n ? next - 3 : n;  // up to the next start code
    if (type == 6 && has_recovery_point(p + at + 1, end - at - 1)) recovery = true;
    at = next;
  }
  return h;
}

FrameHead hevc_head(const uint8_t* p, size_t n) {
  size_t at = first_unit(p, n);
  if (at + 1 >= n) return {};
  const unsigned first = (p[at] >> 1) & 0x3f;
  if (first < 32) {
    // first_slice_segment_in_pic_flag, after the two bytes of NAL header.
    if (at + 2 >= n || !(p[at + 2] & 0x80)) return {};
  } else if (!(first >= 32 && first <= 35) && first != 39) {  // VPS SPS PPS AUD, prefix SEI
    return {};
  }
  FrameHead h{true, false};
  for (; at < n; at = next_unit(p, n, at + 1)) {
    const unsigned type = (p[at] >> 1) & 0x3f;
    if (type < 32) {
      h.key = type >= 16 && type <= 23;  // IRAP: BLA, IDR, CRA
      return h;
    }
  }
  return h;
}

}  // namespace

FrameHead read_frame_head(FrameCodec codec, const uint8_t* p, size_t n) {
  if (!p) return {};
  switch (codec) {
    case FrameCodec::mpeg2:
      return mpeg2_head(p, n);
    case FrameCodec::h264:
      return h264_head(p, n);
    case FrameCodec::hevc:
      return hevc_head(p, n);
    case FrameCodec::none:
      break;
  }
  return {};
}
