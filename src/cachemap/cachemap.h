#pragma once
#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

struct CacheServer {
  std::string name;
  bool alive;
};

struct CacheServerRing {
  std::vector<CacheServer> servers;
  uint32_t alive_count;
};

class CacheMap {
 public:
  CacheMap();
  ~CacheMap();
  CacheMap(const CacheMap&) = delete;
  CacheMap& operator=(const CacheMap&) = delete;

  void setCacheMapString(std::string text);
  std::string getServerFor(std::string path);
  void invalidateServer(std::string name);
  void logMap();  // caller holds mutex

  std::vector<CacheServerRing> rings;
  pthread_mutex_t mutex;
};

// The part of an upstream path that decides the server: the first two path
// components (after "/_live/" when present), cut at the first "?".
std::string cache_key_for_path(const std::string& path);
// Standard CRC-32 (reflected, polynomial 0xEDB88320).
uint32_t cache_key_crc32(const std::string& key);

// The process-wide maps: segments (`cache_map`) and playlists (`cache_map_playlist`).
// Created by the listener before its loop and never destroyed.
extern CacheMap* cache_map;
extern CacheMap* cache_map_playlist;
