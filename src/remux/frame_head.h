#pragma once
#include <cstddef>
#include <cstdint>

// Video codecs whose frames MPEG-TS sources carry one to a PES packet, so the
// demuxer's packets can be taken as frames without the library's parser,
// which searches every byte of every frame for start codes.
enum class FrameCodec { none, mpeg2, h264, hevc };

// What the first units of a packet say.
struct FrameHead {
  bool starts = false;  // a frame begins here, not the rest of one
  bool key = false;     // it decodes on its own (the parser's key frame)
};

// Reads no further than the first picture or slice header, and never past `n`.
FrameHead read_frame_head(FrameCodec codec, const uint8_t* p, size_t n);
