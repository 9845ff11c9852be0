#pragma once
#include <string>

#include "buffer/cbuffer.h"

// Everything the buffer holds now, read through the in-place pair. Stops when
// the buffer is empty without sitting out the reader's empty-buffer wait.
inline std::string drain(CBuffer& b) {
  std::string got;
  char* p = nullptr;
  while (b.size.load() > 0) {
    const uint64_t n = b.read_get_available(&p);
    if (n == 0) break;
    got.append(p, n);
    b.read_notify_read(n);
  }
  return got;
}
