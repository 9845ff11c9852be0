#pragma once
#include <cstddef>

// Storage of buffer blocks, mapped from the system rather than taken from
// malloc: a block freed by another thread than the one that allocated it
// went back to the allocating thread's arena and stayed there, so a stream
// whose buffers filled and drained left the process holding their high-water
// mark in every arena its threads had used. A few freed blocks (kKeptBlocks)
// are kept for the next ones, warm pages that need no faults, and those too
// are given back once no buffer is left.
void* block_storage_alloc(size_t n);
// `n` is the size it was allocated with.
void block_storage_free(void* p, size_t n);

// Buffers in use, counted by their owners: the last one to go empties the
// kept blocks.
void block_storage_user_added();
void block_storage_user_removed();
// Bytes of freed blocks kept for reuse now.
size_t block_storage_kept_bytes();
