#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

// Bytes of one block's storage.
constexpr uint64_t BLOCK_SIZE = 524288;

// One block of the list. The record and its storage both come from the
// buffer's allocator. Fields the other side reads while one side changes them
// are atomic: `write_pos` and `end` belong to the writer, `read_pos` to the
// reader, `next` is linked under the buffer's mutex.
struct cblock {
  char* data;
  std::atomic<cblock*> next;
  std::atomic<uint64_t> write_pos;
  uint64_t read_pos;
  std::atomic<uint64_t> end;
};

// Carries a stream's bytes from its one writer thread (the segment download)
// to its one reader thread (the client writer) through a list of 512 KiB
// blocks. In-place operations on both sides let bytes be received or
// decrypted straight into block storage and sent straight from it.
//
// When block storage cannot be allocated the buffer logs it, sets
// `alloc_failed` for good, and from then on the writer gets no room: the
// in-place calls return 0 and `write` returns the bytes it stored.
class CBuffer {
 public:
  CBuffer();
  // Releases any blocks left (the owner normally calls clean first).
  ~CBuffer();
  CBuffer(const CBuffer&) = delete;
  CBuffer& operator=(const CBuffer&) = delete;

  // Writer side.
  cblock* new_block();  // appends a block; null when its storage is unavailable
  uint64_t write(const char* src, uint64_t len);
  uint64_t write_get_available(char** ptr);
  uint64_t write_get_available_newblock(char** ptr);
  void write_notify_written(uint64_t n);
  // Lets the filter release whatever it holds (its unit of work, a segment, is over).
  void flush_held();

  // Reader side.
  uint64_t read_get_available(char** ptr);
  void read_notify_read(uint64_t n);
  // Everything the buffer holds now, read through the in-place pair. Stops
  // when the buffer is empty without sitting out the empty-buffer wait.
  std::string read_all();
  void free_block();
  uint64_t read(char* dst, uint64_t len);

  // Owner, after the writer has stopped.
  void clean();

  std::atomic<cblock*> head;
  std::atomic<cblock*> tail;
  pthread_mutex_t mutex;
  pthread_cond_t committed;  // signalled, under mutex, when a waiting reader may have bytes
  std::atomic<bool> reader_waiting;
  // Written and not yet consumed. The writer advances a block's write_pos
  // before adding here, so a reader that sees bytes finds them in a block.
  std::atomic<uint64_t> size;
  // Every byte ever committed: where the next one will sit in the stream.
  std::atomic<uint64_t> committed_total{0};
  std::atomic<bool> alloc_failed;

  // Storage allocator and its release (block_storage's unless a test injects
  // its own), always called with BLOCK_SIZE.
  void* (*alloc_data)(size_t n);
  void (*free_data)(void* p, size_t n);
  // Storage of the last released block, kept for the next new block: a
  // stream that keeps up then reuses warm memory instead of faulting in fresh
  // pages for every 512 KiB. Guarded by mutex; released by clean().
  char* spare_data;
  // The reader's single wait on an empty buffer (100 ms). Bytes committed
  // during the wait end it at once, so a stream starts without polling delay.
  int64_t empty_wait_ns;  // 64-bit: a long holds only 2.1 s on 32-bit ARM
  // Writer side: sees written bytes before they become readable, may rewrite
  // them in place, and says how many of the `n` unpublished ones (from `p` on)
  // may be published; the rest stay invisible to the reader and are shown to
  // it again with the next bytes after them. With `final` all must go. It
  // holds back less than half a block. Empty: every byte is published at once.
  //
  // For writers: bytes passed to write_notify_written (or write) must be
  // final, i.e. plaintext. A writer that keeps bytes of its own back (a
  // decryptor's last cipher block until it knows the padding) writes them
  // later; the filter needs nothing from it but flush_held() at the end of
  // each segment. Held bytes sit right after the tail's write_pos, so the
  // room write_get_available offers starts after them, and a new block
  // (write_get_available_newblock, or a full tail) starts with them moved in.
  std::function<uint64_t(char* p, uint64_t n, bool final)> filter;

 private:
  cblock* append_block_locked();
  void wait_if_empty();
  void commit(uint64_t n);
  // The tail with room after its held bytes, moving them to a new block when
  // the tail is full (or `fresh` asks for a new block anyway).
  cblock* room_after_held(bool fresh);
  // Runs the filter over the held bytes and publishes what it lets go.
  void publish_held(bool final);
  // Writer only: bytes after the tail's write_pos, written but not readable yet.
  uint64_t held = 0;
};
