/*
 * Holds the socket and the Stats that serve() reports from.
 */
#pragma once
#include "common/stats.h"

class ResourceStats {
 public:
  ResourceStats(int fd, Stats* stats);
  void serve();

  int fd;
  Stats* stats;
};
