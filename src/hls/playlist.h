#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

// The playlist grammar: text in, records out. Fetches nothing; URIs come out
// resolved against the base they were read under.

struct PlaylistVariantDef {
  PlaylistVariantDef() = default;
  PlaylistVariantDef(uint64_t bandwidth, std::string url, bool invalid = false)
      : bandwidth(bandwidth), url(std::move(url)), invalid(invalid) {}

  uint64_t bandwidth = 0;  // bit/s; 0 also when unknown (a media playlist given as master)
  std::string url;
  bool invalid = false;
  // Attributes kept for what follows variants (renditions, codecs); the engine
  // does not read them.
  uint64_t average_bandwidth = 0;
  std::string codecs;
  std::string resolution;
  std::string audio;      // GROUP-ID of its audio renditions
  std::string subtitles;  // GROUP-ID of its subtitle renditions
};

// One EXT-X-MEDIA line of a master playlist.
struct MediaRendition {
  std::string type;  // AUDIO, VIDEO, SUBTITLES, CLOSED-CAPTIONS
  std::string group_id;
  std::string name;
  std::string language;
  std::string url;  // empty: carried in the variant's own segments
  bool is_default = false;
  bool autoselect = false;
};

// Bytes `offset` to `offset + length - 1` of a resource.
struct ByteRange {
  uint64_t length = 0;
  uint64_t offset = 0;
  bool operator==(const ByteRange& o) const { return length == o.length && offset == o.offset; }
};

// An EXT-X-MAP: the bytes every following segment needs in front of it.
struct InitSection {
  std::string url;  // empty: no init section
  bool has_range = false;
  ByteRange range;
  // The key in force where the map tag stands, as for a segment.
  std::string key_url;
  std::string iv;
  // Same resource and range: written once, however many segments share it.
  bool same_bytes(const InitSection& o) const {
    return url == o.url && has_range == o.has_range && (!has_range || range == o.range);
  }
};

struct Chunk {
  Chunk() = default;
  Chunk(uint64_t seq, std::string url, bool last, std::string key_url, std::string iv)
      : seq(seq), url(std::move(url)), last(last), key_url(std::move(key_url)), iv(std::move(iv)) {}

  uint64_t seq = 0;
  std::string url;
  bool last = false;
  std::string key_url;  // empty: not encrypted
  std::string iv;       // 16 bytes named by the key line; empty: none named
  bool has_range = false;
  ByteRange range;
  InitSection map;
  bool gap = false;  // marked missing: never requested
  double duration = 0;         // seconds, from EXTINF
  bool discontinuity = false;  // a new timeline starts with it
};

struct ParsedMasterPlaylist {
  std::vector<PlaylistVariantDef> variants;
  std::vector<MediaRendition> media;
  // It lists segments and no variant: the caller plays it as its only variant.
  bool media_playlist = false;
};

struct ParsedMediaPlaylist {
  std::deque<Chunk> chunks;
  bool has_target_duration = false;
  uint32_t target_duration = 0;
  uint64_t media_sequence = 0;
  uint64_t discontinuity_sequence = 0;
  // Set when a segment is encrypted in a way this program cannot undo
  // ("METHOD=SAMPLE-AES", "KEYFORMAT=..."): the playlist must not be played.
  std::string undecryptable;
};

// Both read the whole text into `out`, which should start empty; on a format
// error they log it and return false, keeping what was read before it.
bool parse_master_playlist(const std::string& text, const std::string& base,
                           ParsedMasterPlaylist* out);
bool parse_media_playlist(const std::string& text, const std::string& base,
                          ParsedMediaPlaylist* out);

// "<length>[@<offset>]"; false when no length is written.
bool parse_byte_range(const std::string& text, uint64_t* length, bool* has_offset,
                      uint64_t* offset);
