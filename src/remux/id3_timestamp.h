#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Packed audio segments (raw AAC, MP3, AC-3) carry no clock of their own: an
// ID3v2 tag in front of each names the transport-stream time of its first
// sample in a private frame.

// Size of the ID3v2 header that opens a tag.
constexpr size_t kId3HeaderSize = 10;
// Largest tag taken. The timestamp tag of a segment is a few dozen bytes; a
// header may declare up to 256 MiB, none of which need ever arrive.
constexpr size_t kMaxId3Tag = 1u << 20;

// Whole length of the ID3v2 tag whose 10-byte header starts `data` (header,
// frames and footer); 0 when `data` does not start a tag.
size_t id3_tag_length(const uint8_t* data, size_t n);

// The 33-bit, 90 kHz transport-stream timestamp of a complete tag, or -1 when
// it carries none.
int64_t id3_transport_timestamp(const std::string& tag);
