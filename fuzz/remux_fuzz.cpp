// Segment bytes of both tracks as the engine hands them to the remux: MPEG-TS,
// fMP4 after an init section, packed audio behind its ID3 tag (whose header
// may declare up to 256 MiB), in any order, complete or cut off.
//
// Input: segments separated by "|SEG|". A segment's first byte says what it
// is: bit 0 the audio track (else video), bit 1 a discontinuity, bit 2 cut
// off, bit 3 the bytes up to the first "|INIT|" are its init section, bit 4
// the track ends with it.
// Video segments of MPEG-TS after the first are read without the parser.
// The smoke run sets a malloc limit: a buffer sized from a header shows.
#include <string>

#include "buffer/cbuffer.h"
#include "fuzz_support.h"
#include "remux/frame_head.h"
#include "remux/remux.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The frame reader also on its own: whatever a PES packet holds.
  for (FrameCodec c : {FrameCodec::mpeg2, FrameCodec::h264, FrameCodec::hevc})
    read_frame_head(c, data, size);
  CBuffer out;
  {
    Remux remux(&out);
    if (!remux.start()) return 0;
    for (std::string seg : cut(input, "|SEG|")) {
      if (seg.empty()) continue;
      const uint8_t flags = static_cast<uint8_t>(seg[0]);
      seg.erase(0, 1);
      const RemuxTrack track = flags & 1 ? RemuxTrack::audio : RemuxTrack::video;
      SegmentStart start;
      start.discontinuity = (flags & 2) != 0;
      const size_t init_end = seg.find("|INIT|");
      if ((flags & 8) && init_end != std::string::npos) {
        start.init = std::make_shared<const std::string>(seg.substr(0, init_end));
        seg.erase(0, init_end + 6);
      }
      CBuffer* in = remux.begin_segment(track, start);
      // In pieces, as a download arrives.
      for (size_t at = 0; at < seg.size(); at += 1000)
        in->write(seg.data() + at, std::min<size_t>(1000, seg.size() - at));
      remux.end_segment(track, (flags & 4) == 0);
      fuzz_check(remux.held_bytes() <= input.size() + (64u << 20), "remux holds more than it was given");
      if (flags & 0x10) remux.end_track(track);
    }
    remux.finish();
  }
  out.read_all();
  out.clean();
  return 0;
}
