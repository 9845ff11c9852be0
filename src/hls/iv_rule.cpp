#include "hls/iv_rule.h"

namespace {

uint32_t be32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// CRC-32 as MPEG-2 sections carry it; over a whole section, CRC included, it is 0.
uint32_t mpeg_crc32(const std::string& s, size_t from, size_t to) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = from; i < to; ++i) {
    crc ^= static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << 24;
    for (int b = 0; b < 8; ++b) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

constexpr size_t kTsPacket = 188;

// A transport stream packet that starts a table section (PAT, SDT, ...)
// whose CRC-32 checks: muxers begin segments with their tables.
bool ts_section(const std::string& p) {
  if (p.size() < kTsPacket || static_cast<unsigned char>(p[0]) != 0x47) return false;
  const unsigned b1 = static_cast<unsigned char>(p[1]);
  const unsigned pid = (b1 & 0x1f) << 8 | static_cast<unsigned char>(p[2]);
  if (pid == 0x1fff || (b1 & 0x40) == 0) return false;  // a section or PES starts here
  const unsigned afc = static_cast<unsigned char>(p[3]) >> 4 & 3;
  size_t at = 4;
  if (afc == 3) at += 1 + static_cast<unsigned char>(p[4]);
  else if (afc != 1) return false;
  if (at >= kTsPacket) return false;
  at += 1 + static_cast<unsigned char>(p[at]);  // pointer field
  if (at + 8 > kTsPacket) return false;
  const unsigned b = static_cast<unsigned char>(p[at + 1]);
  if ((b & 0x80) == 0) return false;  // only long sections carry a CRC
  const size_t len = (b & 0x0f) << 8 | static_cast<unsigned char>(p[at + 2]);
  const size_t end = at + 3 + len;
  if (len < 9 || end > kTsPacket) return false;
  return mpeg_crc32(p, at, end) == 0;
}

bool printable4(const std::string& p, size_t at) {
  for (size_t i = at; i < at + 4; ++i)
    if (p[i] < 0x20 || p[i] > 0x7e) return false;
  return true;
}

bool iso_box(const std::string& p) {
  if (p.size() < 16) return false;
  const uint32_t size = be32(p, 0);
  const std::string type = p.substr(4, 4);
  if (type == "moof") return size >= 24 && be32(p, 8) == 16 && p.compare(12, 4, "mfhd") == 0;
  // A file type box: its brand, and a minor version of 0, which is what
  // segment packagers write (the only bytes the two IVs change here).
  if (type == "styp" || type == "ftyp")
    return size >= 16 && size % 4 == 0 && printable4(p, 8) && be32(p, 12) == 0;
  return false;
}

}  // namespace

std::string sequence_iv(uint64_t seq) {
  std::string iv(16, '\0');
  for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<char>(seq >> (8 * i) & 0xff);
  return iv;
}

bool starts_like_media(const std::string& plain) { return ts_section(plain) || iso_box(plain); }

IvRule judge_iv_rule(const std::string& zero_plain, const std::string& seq_iv) {
  std::string seq_plain = zero_plain;
  for (size_t i = 0; i < 16 && i < seq_plain.size(); ++i) seq_plain[i] ^= seq_iv[i];
  const bool zero = starts_like_media(zero_plain);
  const bool seq = starts_like_media(seq_plain);
  if (zero && seq) return IvRule::UNDECIDED;
  return seq ? IvRule::SEQUENCE : IvRule::ZERO;
}
