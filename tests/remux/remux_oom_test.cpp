// Memory exhaustion on a thread of the remux: this binary's operator new
// fails every allocation from a size on while armed, as an exhausted heap
// would, and the remux must end its stream with a line and nothing else.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "buffer/cbuffer.h"
#include "remux/remux.h"
#include "support/buffer_drain.h"
#include "support/hls_fixture.h"
#include "support/log_capture.h"
#include "support/sanitizers.h"

#if defined(SP_TEST_SANITIZED)
#define SP_OWN_ALLOCATOR 0
#else
#define SP_OWN_ALLOCATOR 1
#endif

namespace {
// Allocations of this many bytes or more fail; 0: none.
std::atomic<size_t> g_fail_from{0};
}  // namespace

#if SP_OWN_ALLOCATOR
// The sanitizers bring allocators of their own; there the test is skipped.
void* operator new(size_t n) {
  const size_t from = g_fail_from.load(std::memory_order_relaxed);
  if (from != 0 && n >= from) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The compiler cannot see that the new above is malloc's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace {

TEST(RemuxOutOfMemory, AThreadThatCannotAllocateEndsTheStreamAndNothingElse) {
  if (!SP_OWN_ALLOCATOR) GTEST_SKIP() << "a sanitizer's allocator is in place";
  // A packed-audio segment whose tag (900 KB, under the bound) is read into
  // memory by the audio thread: with allocations from 256 KiB on failing,
  // that read is what cannot be had.
  const size_t size = 900000 - 10;
  std::string tag("ID3\x04\0\0", 6);
  for (int shift = 21; shift >= 0; shift -= 7) tag.push_back(static_cast<char>((size >> shift) & 0x7f));
  const std::string segment = tag + hls_bytes(size + 5000, 3);

  LogCapture log;
  CBuffer out;
  {
    Remux remux(&out);
    ASSERT_TRUE(remux.start());
    g_fail_from = 256 * 1024;
    CBuffer* in = remux.begin_segment(RemuxTrack::audio, SegmentStart());
    for (size_t at = 0; at < segment.size(); at += 65536)
      in->write(segment.data() + at, std::min<size_t>(65536, segment.size() - at));
    remux.end_segment(RemuxTrack::audio, true);
    // The flag is raised before the line is written: wait for both.
    EXPECT_TRUE(wait_for([&] { return remux.failed() && !log.err().empty(); }, 10000));
    g_fail_from = 0;
    EXPECT_EQ(log.err(), std::vector<std::string>(
                             {"remux: audio thread failed: std::bad_alloc - the stream ends"}));
    // The other track's thread and the owner's teardown carry on.
    remux.begin_segment(RemuxTrack::video, SegmentStart())->write("x", 1);
    remux.end_segment(RemuxTrack::video, true);
    remux.finish();
  }
  EXPECT_EQ(drain(out), "");
}

}  // namespace
