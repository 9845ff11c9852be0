#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// The playlist grammar: text in, records out. Fetches nothing; URIs come out
// resolved against the base they were read under.

struct PlaylistVariantDef {
  uint64_t bandwidth = 0;  // bit/s
  std::string url;
  bool invalid = false;
};

struct Chunk {
  uint64_t seq = 0;
  std::string url;
  bool last = false;
  std::string key_url;  // empty: not encrypted
  std::string iv;       // 16 bytes named by the key line; empty: all zeros
};

struct ParsedMasterPlaylist {
  std::vector<PlaylistVariantDef> variants;
};

struct ParsedMediaPlaylist {
  std::deque<Chunk> chunks;
  bool has_target_duration = false;
  uint32_t target_duration = 0;
};

// Both read the whole text into `out`, which should start empty; on a format
// error they log it and return false, keeping what was read before it.
bool parse_master_playlist(const std::string& text, const std::string& base,
                           ParsedMasterPlaylist* out);
bool parse_media_playlist(const std::string& text, const std::string& base,
                          ParsedMediaPlaylist* out);
