#pragma once
#include <cstddef>

// 16-byte-aligned heap areas. The raw address sits in the 8 bytes before the
// result, so aligned_free needs nothing but the pointer.
void* aligned_malloc(size_t n);
// Takes only non-null results of aligned_malloc.
void aligned_free(void* p);
