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

// The process-wide maps: segments (`cache_map`) and playlists (`cache_map_playlist`).
// Created by the listener before its loop and never destroyed.
extern CacheMap* cache_map;
extern CacheMap* cache_map_playlist;
