/*
 * Checks read_frame_head on hand-built byte sequences for MPEG-2, H.264 and HEVC, each with two
 * expected flags: whether the bytes begin a new frame and whether that frame decodes on its own.
 * Each table row holds a name for failure messages, the codec, the bytes as spaced hex, and the
 * two flags. The test also reads every shorter prefix of each sequence, so input cut short is
 * checked as well as whole units.
 */
#include <gtest/gtest.h>

#include <string>

#include "remux/frame_head.h"

namespace {

// Digit pairs become bytes and spaces are skipped; the i + 1 < size bound drops a trailing lone
// digit, and an empty string gives no bytes, as the "empty" case uses.
std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// starts tells whether the bytes open a new frame; key tells whether that frame decodes alone.
struct Case {
  const char* name;
  FrameCodec codec;
  const char* hex;
  bool starts;
  bool key;
};

const Case kCases[] = {
    // MPEG-2: picture_coding_type is 3 bits after the 10-bit temporal reference.
    {"mpeg2 sequence, GOP, I picture", FrameCodec::mpeg2,
     "00 00 01 B3 14 00 B4 13 FF FF E0 18 00 00 01 B8 00 08 00 40 00 00 01 00 00 0F FF F8 00 00 01 01 AA",
     true, true},
    {"mpeg2 P picture", FrameCodec::mpeg2, "00 00 01 00 01 D1 FF F8 00 00 01 01 12", true, false},
    {"mpeg2 B picture after zero stuffing", FrameCodec::mpeg2, "00 00 00 00 01 00 01 1B FF", true, false},
    {"mpeg2 slice: the rest of a picture", FrameCodec::mpeg2, "00 00 01 05 12 34 56", false, false},
    {"mpeg2 middle of slice data", FrameCodec::mpeg2, "12 34 00 00 01 00 00 08", false, false},
    {"mpeg2 header cut before the coding type", FrameCodec::mpeg2, "00 00 01 B3 14 00 00 00 01 00 00", true, false},
    {"mpeg2 a lone start code", FrameCodec::mpeg2, "00 00 01", false, false},
    // H.264: AUD, SPS, PPS, IDR slice.
    {"h264 IDR", FrameCodec::h264,
     "00 00 00 01 09 10 00 00 00 01 67 64 00 1F AC 00 00 00 01 68 EE 3C 80 00 00 01 65 88 84", true, true},
    {"h264 non-IDR slice", FrameCodec::h264, "00 00 00 01 09 30 00 00 01 41 9A 02", true, false},
    {"h264 slice without AUD, first macroblock 0", FrameCodec::h264, "00 00 01 41 9A 02", true, false},
    {"h264 slice of a later macroblock: the rest of a picture", FrameCodec::h264, "00 00 01 41 1A 02",
     false, false},
    {"h264 recovery point SEI before an I slice", FrameCodec::h264,
     "00 00 01 09 10 00 00 01 06 06 01 C4 80 00 00 01 41 9A", true, true},
    // The first message is 3 bytes once its emulation prevention byte is out;
    // read with it, the recovery point would be missed.
    {"h264 recovery point after an escaped message", FrameCodec::h264,
     "00 00 01 06 05 03 00 00 03 00 06 01 C4 80 00 00 01 41 9A", true, true},
    {"h264 SEI without a recovery point", FrameCodec::h264, "00 00 01 06 05 01 33 80 00 00 01 41 9A",
     true, false},
    {"h264 recovery point, no slice in the packet", FrameCodec::h264, "00 00 01 06 06 01 C4 80", true,
     false},
    {"h264 SEI message longer than the packet", FrameCodec::h264, "00 00 01 06 FF FF FF", true, false},
    {"h264 filler first", FrameCodec::h264, "00 00 01 0C FF FF 80", false, false},
    {"h264 no start code", FrameCodec::h264, "41 9A 02 00 00 01 65 88", false, false},
    // HEVC: two-byte NAL headers, the type in bits 1-6 of the first.
    {"hevc AUD VPS SPS PPS IDR", FrameCodec::hevc,
     "00 00 00 01 46 01 50 00 00 01 40 01 0C 00 00 01 42 01 01 00 00 01 44 01 C1 00 00 01 26 01 AF",
     true, true},
    {"hevc CRA", FrameCodec::hevc, "00 00 01 2A 01 AF 08", true, true},
    {"hevc trailing picture", FrameCodec::hevc, "00 00 01 46 01 50 00 00 01 02 01 D0 09", true, false},
    {"hevc later slice segment: the rest of a picture", FrameCodec::hevc, "00 00 01 02 01 50 09", false,
     false},
    {"hevc suffix SEI first", FrameCodec::hevc, "00 00 01 50 01 05 80", false, false},
    {"hevc header cut", FrameCodec::hevc, "00 00 01 26", false, false},
    {"no codec", FrameCodec::none, "00 00 01 00 00 08", false, false},
    {"empty", FrameCodec::h264, "", false, false},
};

TEST(FrameHead, ReadsWhereFramesBeginAndWhichDecodeAlone) {
  for (const Case& c : kCases) {
    const std::string bytes = unhex(c.hex);
    // read_frame_head takes raw bytes, so the string's storage is viewed as uint8_t without a
    // copy.
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const FrameHead h = read_frame_head(c.codec, p, bytes.size());
    EXPECT_EQ(h.starts, c.starts) << c.name;
    EXPECT_EQ(h.key, c.key) << c.name;
    // Every prefix is read within its bounds and never calls a cut frame key
    // unless its first units say so already.
    for (size_t n = 0; n < bytes.size(); ++n) {
      // n runs from 0 to size - 1, so the full length is not read twice, and n = 0 reads nothing.
      const FrameHead cut = read_frame_head(c.codec, p, n);
      // A prefix may report key only when the full bytes do, so key on any cut implies key on the
      // whole.
      EXPECT_TRUE(!cut.key || h.key) << c.name << " cut at " << n;
    }
  }
  // A null pointer with length 0 must give starts false and read nothing.
  EXPECT_FALSE(read_frame_head(FrameCodec::h264, nullptr, 0).starts);
}

}  // namespace
