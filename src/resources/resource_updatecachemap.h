/*
 * Holds the socket and the optional new cache map strings for serve().
 */
#pragma once
#include <string>

class ResourceUpdateCacheMap {
 public:
  ResourceUpdateCacheMap(int fd, std::string* chunk, std::string* playlist);
  void serve();

  int fd;
  std::string* chunk;
  std::string* playlist;
};
