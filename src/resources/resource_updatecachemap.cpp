#include "resources/resource_updatecachemap.h"

#include <signal.h>
#include <unistd.h>

#include "cachemap/cachemap.h"
#include "http/response.h"

ResourceUpdateCacheMap::ResourceUpdateCacheMap(int fd, std::string* chunk, std::string* playlist)
    : fd(fd), chunk(chunk), playlist(playlist) {}

void ResourceUpdateCacheMap::serve() {
  signal(SIGPIPE, SIG_IGN);
  // The maps exist from the listener's start; a missing one is skipped, not dereferenced.
  if (chunk && cache_map) cache_map->setCacheMapString(*chunk);
  if (playlist && cache_map_playlist) cache_map_playlist->setCacheMapString(*playlist);

  Response(fd, 200, "OK", "application/json").send();
  static const char kBody[] = "\"OK\"\n";
  ssize_t n = ::write(fd, kBody, sizeof(kBody) - 1);
  (void)n;
}
