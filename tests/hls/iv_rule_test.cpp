// Segments encrypted without an IV attribute: whether the upstream used the
// media sequence number or an all-zero IV is read from the start of the
// first segment that can tell, and every segment then comes out whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_rig.h"
#include "hls/iv_rule.h"
#include "support/log_capture.h"

namespace {

using namespace engine_rig;

// MSB-first CRC-32 with the 0x04c11db7 polynomial, starting from all ones and with no final
// inversion or reflection.
uint32_t crc32_mpeg(const std::string& s) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : s) {
    crc ^= static_cast<uint32_t>(c) << 24;
    for (int b = 0; b < 8; ++b) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

// Four bytes, most significant first.
std::string be32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A transport stream packet with a PAT for program 1, then other bytes.
std::string ts_start(unsigned seed) {
  std::string section("\x00\xb0\x0d\x00\x01\xc1\x00\x00\x00\x01\xf0\x00", 12);
  // The section is followed by its own CRC.
  section += be32(crc32_mpeg(section));
  std::string p = std::string("\x47\x40\x00\x10\x00", 5) + section;
  // Padded with 0xff to one 188-byte transport stream packet.
  p.resize(188, '\xff');
  return p + hls_bytes(5000, seed);
}

// A 600-byte "moof" box opening with a 16-byte "mfhd" box whose last field is the seed, followed
// by 3000 more bytes.
std::string moof_start(unsigned seed) {
  return be32(600) + "moof" + be32(16) + "mfhd" + be32(0) + be32(seed) + hls_bytes(3000, seed);
}

// A complete 24-byte "styp" box: size and type (8 bytes), the brand "msdh" (4), a zero version
// (4), and the brands "msdh" and "msix" (8).
std::string styp_start(unsigned seed) {
  return be32(24) + "styp" + "msdh" + be32(0) + "msdhmsix" + hls_bytes(3000, seed);
}

// Bytes with no recognisable media header.
std::string random_start(unsigned seed) { return hls_bytes(4000, seed); }

TEST(IvRule, StartsOfMediaAreRecognisedAndJudged) {
  EXPECT_TRUE(starts_like_media(ts_start(1)));
  EXPECT_TRUE(starts_like_media(moof_start(1)));
  EXPECT_TRUE(starts_like_media(styp_start(1)));
  EXPECT_FALSE(starts_like_media(random_start(1)));
  std::string bad_crc = ts_start(1);
  // Byte 15 lies inside the PAT section, so flipping a bit there breaks its CRC.
  bad_crc[15] ^= 1;
  EXPECT_FALSE(starts_like_media(bad_crc));
  // A start shorter than one 188-byte packet is rejected.
  EXPECT_FALSE(starts_like_media(ts_start(1).substr(0, 100)));  // the PAT is not all there

  // The sequence number goes big-endian into the last bytes of 16, and the rest are zeros.
  EXPECT_EQ(sequence_iv(0x0102), std::string(14, '\0') + "\x01\x02");
  const std::string iv7 = sequence_iv(7);
  // In CBC, decrypting with the wrong IV changes only the first 16 bytes, by the XOR of the two
  // IVs. So XORing the start with iv7 models a sequence-IV segment decrypted with zeros.
  auto under_seq = [&](std::string s) {  // what a zero-IV decryption of an RFC segment gives
    for (size_t i = 0; i < 16; ++i) s[i] ^= iv7[i];
    return s;
  };
  for (const std::string& start : {ts_start(2), moof_start(2), styp_start(2)}) {
    EXPECT_EQ(judge_iv_rule(start, iv7), IvRule::ZERO);
    EXPECT_EQ(judge_iv_rule(under_seq(start), iv7), IvRule::SEQUENCE);
    // sequence_iv(0) is all zeros, so both rules give the same bytes and nothing can be decided.
    EXPECT_EQ(judge_iv_rule(start, sequence_iv(0)), IvRule::UNDECIDED);
  }
  // A start that is not recognisable either way is judged ZERO.
  EXPECT_EQ(judge_iv_rule(random_start(2), iv7), IvRule::ZERO);
}

// One upstream setup, made of the media start, the IV rule it used, the first sequence and any
// explicit IV, together with the rule line and output that setup should produce.
struct IvCase {
  const char* name;
  std::string (*start)(unsigned);
  bool rfc_upstream;  // encrypted with the sequence number, else with zeros
  uint64_t first_seq;
  bool explicit_iv;
  std::string line;  // the rule line, empty when none is written
  bool exact;        // every segment comes out as it went in
};

const std::string kSeqLine = "segments without IV are decrypted with their media sequence number as IV";
const std::string kZeroLine = "segments without IV are decrypted with an all-zero IV";

// Each case serves three encrypted segments starting at first_seq. The output is compared with the
// plain bytes when the rule is found, and otherwise with what decryption under a zero IV gives.
// When first_seq is 0 the first IV is all zeros, so segment 1 decides instead.
TEST(IvRule, TheFirstSegmentThatCanTellDecidesForTheStream) {
  const std::vector<IvCase> cases = {
      {"TS start, sequence-number upstream", ts_start, true, 7, false, kSeqLine, true},
      {"TS start, zero-IV upstream", ts_start, false, 7, false, kZeroLine, true},
      {"moof start, sequence-number upstream", moof_start, true, 7, false, kSeqLine, true},
      {"styp start, sequence-number upstream", styp_start, true, 3, false, kSeqLine, true},
      {"styp start, zero-IV upstream", styp_start, false, 3, false, kZeroLine, true},
      {"segment 0 tells nothing; segment 1 decides", ts_start, true, 0, false, kSeqLine, true},
      {"undecidable start of a zero-IV upstream", random_start, false, 5, false, kZeroLine, true},
      {"undecidable start keeps the zero IV", random_start, true, 5, false, kZeroLine, false},
      {"an explicit IV always wins", ts_start, true, 7, true, "", true},
  };
  const std::string key = "0123456789abcdef";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.serve_text("/key", key);
    const std::string named_iv = "IVIVIVIVIVIVIVIV";
    std::vector<std::string> entries = {"#EXT-X-KEY:METHOD=AES-128,URI=\"" + rig.up.url("/key") +
                                        "\"" + (c.explicit_iv ? ",IV=" + hls_iv_hex(named_iv) : "")};
    std::string want;
    std::string want_zero_rule;  // what decryption with zeros gives
    // For each segment, builds the expected plain bytes and the result of a zero-IV decryption of
    // the same ciphertext.
    for (uint64_t seq = c.first_seq; seq < c.first_seq + 3; ++seq) {
      const std::string plain = c.start(static_cast<unsigned>(seq));
      const std::string iv = c.explicit_iv ? named_iv
                             : c.rfc_upstream ? sequence_iv(seq)
                                              : std::string(16, '\0');
      const std::string cipher = aes128_cbc_encrypt(plain, key, iv);
      FakeUpstream::Reply r;
      r.body = cipher;
      rig.up.set(rig.path(static_cast<int>(seq)), r);
      entries.push_back(rig.url(static_cast<int>(seq)));
      want += plain;
      want_zero_rule += aes128_cbc_decrypt(cipher, key);
    }
    rig.selected();
    LogCapture cap;
    rig.pass(media_playlist(4, c.first_seq, entries, true));
    const std::string got = drain(rig.buf);
    EXPECT_TRUE(got == (c.exact ? want : want_zero_rule));
    // Either rule keeps the length, since only the first block differs.
    EXPECT_EQ(got.size(), want.size());
    const auto lines = lines_starting(cap.out(), {"segments without IV"});
    EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{}
                                    : std::vector<std::string>{c.line});
    // Working out the rule never makes the engine request a segment a second time.
    for (int seq = static_cast<int>(c.first_seq); seq < static_cast<int>(c.first_seq) + 3; ++seq)
      EXPECT_EQ(rig.up.requests_for(rig.path(seq)).size(), 1u) << "one request, one decryption";
  }
}

}  // namespace
