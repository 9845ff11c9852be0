#pragma once
// What a sanitizer build changes in the figures a test holds a process to.
// The server binary a test starts is built with the same flags as the test.
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SP_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SP_TEST_SANITIZED 1
#endif
#endif

namespace sanitizers {

#if defined(SP_TEST_SANITIZED)
constexpr bool kOn = true;
#else
constexpr bool kOn = false;
#endif

// Memory growth of a process for each byte a plain build grows by: shadow
// memory, the ThreadSanitizer state of every new thread and AddressSanitizer's
// redzones and quarantine. The never-ending segment row grows a plain server
// by 1.8 MiB, one under ThreadSanitizer by 10.5 MiB.
constexpr size_t kMemoryFactor = kOn ? 4 : 1;

}  // namespace sanitizers
