#pragma once
#include <cstdint>
#include <string>

// Which IV decrypts AES-128 segments whose key line names none. Packagers
// disagree: some use the media sequence number (big-endian, 16 bytes), some
// an all-zero IV. The two differ only in the first plaintext block, whose
// media structure tells them apart.
enum class IvRule { UNDECIDED, ZERO, SEQUENCE };

// The IV the media sequence number `seq` stands for.
std::string sequence_iv(uint64_t seq);

// Judges the start of a segment decrypted with the zero IV against the same
// start under `seq_iv` (they differ in the first 16 bytes only). ZERO or
// SEQUENCE when exactly that one starts like media; UNDECIDED when both do
// (nothing to tell them apart: ask the next segment); ZERO as well when
// neither does, since nothing speaks for changing the bytes.
IvRule judge_iv_rule(const std::string& zero_plain, const std::string& seq_iv);

// An MPEG-TS packet starting a table section whose CRC-32 checks, or an ISO media box
// header (moof with its mfhd, styp or ftyp with a brand) at the start.
bool starts_like_media(const std::string& plain);
