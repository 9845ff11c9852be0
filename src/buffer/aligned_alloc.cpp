/*
 * Hands out 16-byte-aligned areas from malloc, keeping the raw pointer just below each one for
 * aligned_free.
 */
#include "buffer/aligned_alloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

void* aligned_malloc(size_t n) {
  if (n > SIZE_MAX - 23) return nullptr;
  char* raw = static_cast<char*>(malloc(n + 23));
  if (!raw) return nullptr;
  // Rounding raw+23 down puts p 8 to 23 bytes in, e.g. raw 0x1008 gives 0x1010.
  uintptr_t p = (reinterpret_cast<uintptr_t>(raw) + 23) & ~static_cast<uintptr_t>(15);
  void* stored = raw;
  memcpy(reinterpret_cast<char*>(p) - sizeof(void*), &stored, sizeof(void*));
  return reinterpret_cast<void*>(p);
}

void aligned_free(void* p) {
  void* raw;
  memcpy(&raw, static_cast<char*>(p) - sizeof(void*), sizeof(void*));
  free(raw);
}
