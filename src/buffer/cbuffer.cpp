#include "buffer/cbuffer.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "buffer/aligned_alloc.h"
#include "buffer/block_storage.h"
#include "common/log.h"
#include "common/platform.h"

CBuffer::CBuffer()
    : head(nullptr),
      tail(nullptr),
      reader_waiting(false),
      size(0),
      alloc_failed(false),
      alloc_data(block_storage_alloc),
      free_data(block_storage_free),
      spare_data(nullptr),
      empty_wait_ns(100000000L) {
  block_storage_user_added();
  pthread_mutex_init(&mutex, nullptr);
  platform::cond_init(&committed);
}

CBuffer::~CBuffer() {
  clean();
  pthread_cond_destroy(&committed);
  pthread_mutex_destroy(&mutex);
  block_storage_user_removed();
}

// Publishes n bytes already placed in a block. The size update and the
// waiting flag are both sequentially consistent, so either the reader sees
// the bytes before it waits or the writer sees the reader waiting.
void CBuffer::commit(uint64_t n) {
  committed_total.fetch_add(n, std::memory_order_relaxed);
  size += n;
  if (reader_waiting) {
    pthread_mutex_lock(&mutex);
    pthread_cond_signal(&committed);
    pthread_mutex_unlock(&mutex);
  }
}

cblock* CBuffer::append_block_locked() {
  if (alloc_failed) return nullptr;
  void* rec = aligned_malloc(sizeof(cblock));
  char* data = nullptr;
  if (rec && spare_data) {
    data = spare_data;
    spare_data = nullptr;
  } else if (rec) {
    data = static_cast<char*>(alloc_data(BLOCK_SIZE));
  }
  if (!data) {
    LOG_ERR("CBUFF: Unable to allocate mem for cblock data");
    if (rec) aligned_free(rec);
    alloc_failed = true;
    return nullptr;
  }
  cblock* b = new (rec) cblock;
  b->data = data;
  b->next = nullptr;
  b->write_pos = 0;
  b->read_pos = 0;
  b->end = BLOCK_SIZE;
  if (!head) head = b;
  cblock* t = tail;
  if (t) t->next = b;
  tail = b;
  return b;
}

cblock* CBuffer::new_block() {
  pthread_mutex_lock(&mutex);
  cblock* b = append_block_locked();
  pthread_mutex_unlock(&mutex);
  return b;
}

// The reader frees a block only once it is full (or closed) and read, so the
// writer looks at a possibly full tail only under the mutex; a tail with room
// stays the writer's until it fills it. Held bytes are not the reader's yet:
// they move with the writer to the new block.
cblock* CBuffer::room_after_held(bool fresh) {
  pthread_mutex_lock(&mutex);
  cblock* t = alloc_failed ? nullptr : tail.load();
  if (!t || fresh || t->write_pos + held == t->end) {
    if (t) t->end = t->write_pos.load();
    cblock* b = append_block_locked();
    // Still under the mutex: once the new block is linked the reader may free the old one.
    if (b && t && held) memcpy(b->data, t->data + t->write_pos, held);
    t = b;
  }
  pthread_mutex_unlock(&mutex);
  return t;
}

uint64_t CBuffer::write(const char* src, uint64_t len) {
  if (len == 0) {
    pthread_mutex_lock(&mutex);
    if (!tail) append_block_locked();
    pthread_mutex_unlock(&mutex);
    return 0;
  }
  uint64_t copied = 0;
  if (filter) {
    // Through the in-place pair, so that the filter sees these bytes too.
    while (copied < len) {
      char* dst;
      const uint64_t n = std::min(write_get_available(&dst), len - copied);
      if (n == 0) break;
      memcpy(dst, src + copied, n);
      write_notify_written(n);
      copied += n;
    }
    return copied;
  }
  while (copied < len) {
    cblock* t = room_after_held(false);
    if (!t) break;
    uint64_t wp = t->write_pos;
    uint64_t n = std::min(t->end - wp, len - copied);
    memcpy(t->data + wp, src + copied, n);
    t->write_pos = wp + n;
    commit(n);
    copied += n;
  }
  return copied;
}

uint64_t CBuffer::write_get_available(char** ptr) {
  cblock* t = room_after_held(false);
  if (!t) {
    *ptr = nullptr;
    return 0;
  }
  const uint64_t wp = t->write_pos + held;
  *ptr = t->data + wp;
  return t->end - wp;
}

uint64_t CBuffer::write_get_available_newblock(char** ptr) {
  cblock* b = room_after_held(true);
  if (!b) {
    *ptr = nullptr;
    return 0;
  }
  *ptr = b->data + held;
  return b->end - held;
}

void CBuffer::write_notify_written(uint64_t n) {
  cblock* t = tail;
  if (!t || n == 0) return;
  if (filter) {
    held += n;
    publish_held(false);
    return;
  }
  uint64_t wp = t->write_pos + n;
  // Decided before the store: the reader reads up to write_pos without
  // waiting for the commit, so from the store on it may read a full block
  // to its end and free it.
  const bool full = wp == t->end;
  t->write_pos = wp;
  commit(n);
  if (full) new_block();
}

void CBuffer::publish_held(bool final) {
  if (!filter) return;
  cblock* t = tail;
  const uint64_t wp = t ? t->write_pos.load() : 0;
  uint64_t k = filter(t ? t->data + wp : nullptr, held, final);
  if (final || k > held) k = held;
  if (k == 0) return;
  held -= k;
  // Decided before the store, as in write_notify_written.
  const bool full = wp + k == t->end && held == 0;
  t->write_pos = wp + k;
  commit(k);
  if (full) new_block();
}

void CBuffer::flush_held() { publish_held(true); }

void CBuffer::wait_if_empty() {
  if (size != 0) return;
  const struct timespec deadline = platform::cond_deadline(empty_wait_ns);
  pthread_mutex_lock(&mutex);
  reader_waiting = true;
  while (size == 0) {
    if (pthread_cond_timedwait(&committed, &mutex, &deadline) == ETIMEDOUT) break;
  }
  reader_waiting = false;
  pthread_mutex_unlock(&mutex);
}

uint64_t CBuffer::read_get_available(char** ptr) {
  wait_if_empty();
  if (size == 0) return 0;
  cblock* h = head;
  // Exhausted or early-closed blocks with a successor hold nothing more.
  while (h && h->write_pos == h->read_pos && h->next) {
    free_block();
    h = head;
  }
  if (!h) return 0;
  *ptr = h->data + h->read_pos;
  return std::min(h->write_pos.load(), h->end.load()) - h->read_pos;
}

void CBuffer::read_notify_read(uint64_t n) {
  cblock* h = head;
  if (!h || n == 0) return;
  size -= n;
  h->read_pos += n;
  if (h->read_pos == h->end) free_block();
}

void CBuffer::free_block() {
  pthread_mutex_lock(&mutex);
  cblock* h = head;
  char* drop = nullptr;
  if (h) {
    cblock* next = h->next;
    head = next;
    if (!next) tail = nullptr;
    drop = h->data;
    if (!spare_data) {
      spare_data = drop;
      drop = nullptr;
    }
  }
  pthread_mutex_unlock(&mutex);
  if (!h) return;
  if (drop) free_data(drop, BLOCK_SIZE);
  h->~cblock();
  aligned_free(h);
}

uint64_t CBuffer::read(char* dst, uint64_t len) {
  wait_if_empty();
  if (size == 0) return 0;
  uint64_t copied = 0;
  while (copied < len) {
    cblock* h = head;
    if (!h) break;
    uint64_t rp = h->read_pos;
    uint64_t wp = h->write_pos;
    if (wp == rp) {
      if (!h->next) break;
      free_block();
      continue;
    }
    uint64_t n = std::min({len - copied, h->end - rp, wp - rp});
    memcpy(dst + copied, h->data + rp, n);
    size -= n;
    h->read_pos = rp + n;
    copied += n;
    if (h->read_pos == h->end) free_block();
    if (size == 0) break;
  }
  return copied;
}

void CBuffer::clean() {
  while (head) free_block();
  pthread_mutex_lock(&mutex);
  char* spare = spare_data;
  spare_data = nullptr;
  pthread_mutex_unlock(&mutex);
  if (spare) free_data(spare, BLOCK_SIZE);
}

std::string CBuffer::read_all() {
  std::string got;
  char* p = nullptr;
  while (size.load() > 0) {
    const uint64_t n = read_get_available(&p);
    if (n == 0) break;
    got.append(p, n);
    read_notify_read(n);
  }
  return got;
}
