#include "buffer/block_storage.h"

#include <sys/mman.h>

#include <mutex>
#include <vector>

#include "buffer/aligned_alloc.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SP_BLOCKS_FROM_MALLOC 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SP_BLOCKS_FROM_MALLOC 1
#endif

namespace {

// Freed blocks kept for reuse, across all buffers (8 MiB): what one buffer
// drains another (a remux's inputs and its output) fills without faulting in
// fresh pages. With 4 the separate-audio bench's remux took 13 % more CPU
// than with malloc's warm arenas, with 16 as much as before.
constexpr size_t kKeptBlocks = 16;

struct Kept {
  std::mutex m;
  size_t size = 0;  // block size of the kept ones; one size at a time
  std::vector<void*> blocks;
  long users = 0;
};

Kept& kept() {
  static Kept* k = new Kept;  // never destroyed: buffers may outlive statics
  return *k;
}

#if defined(SP_BLOCKS_FROM_MALLOC)
// Under the address sanitizer from the heap, where it sees overruns and leaks.
void* map(size_t n) { return aligned_malloc(n); }
void unmap(void* p, size_t) { aligned_free(p); }
#else
void* map(size_t n) {
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}
void unmap(void* p, size_t n) { munmap(p, n); }
#endif

}  // namespace

void* block_storage_alloc(size_t n) {
  if (n == 0) return nullptr;
  {
    Kept& k = kept();
    std::lock_guard<std::mutex> l(k.m);
    if (k.size == n && !k.blocks.empty()) {
      void* p = k.blocks.back();
      k.blocks.pop_back();
      return p;
    }
  }
  return map(n);
}

void block_storage_free(void* p, size_t n) {
  if (!p) return;
  {
    Kept& k = kept();
    std::lock_guard<std::mutex> l(k.m);
    if (k.users > 0 && (k.blocks.empty() || k.size == n) && k.blocks.size() < kKeptBlocks) {
      k.size = n;
      k.blocks.push_back(p);
      return;
    }
  }
  unmap(p, n);
}

void block_storage_user_added() {
  Kept& k = kept();
  std::lock_guard<std::mutex> l(k.m);
  ++k.users;
}

void block_storage_user_removed() {
  std::vector<void*> drop;
  size_t n = 0;
  {
    Kept& k = kept();
    std::lock_guard<std::mutex> l(k.m);
    if (--k.users > 0) return;
    drop.swap(k.blocks);
    n = k.size;
  }
  for (void* p : drop) unmap(p, n);
}

size_t block_storage_kept_bytes() {
  Kept& k = kept();
  std::lock_guard<std::mutex> l(k.m);
  return k.blocks.size() * k.size;
}
