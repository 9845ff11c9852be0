/*
 * Parses leading digits, sleeps, reads a monotonic millisecond clock and checks AES-128 key and IV
 * lengths; the functions share no state.
 */
#include "upstream/ucurl_support.h"

#include <time.h>

#include <cctype>
#include <cerrno>

#include "common/log.h"

long leading_number(const std::string& s, size_t from) {
  long v = -1;
  for (size_t i = from; i < s.size() && isdigit(static_cast<unsigned char>(s[i])); ++i) {
    v = (v < 0 ? 0 : v) * 10 + (s[i] - '0');
    // Once the value passes 1000000 the scan stops, so "99999999" gives 1000000 and a long never
    // overflows.
    if (v > 1000000) return 1000000;
  }
  return v;
}

uint64_t header_u64(const std::string& s, size_t from) {
  uint64_t v = 0;
  for (size_t i = from; i < s.size() && isdigit(static_cast<unsigned char>(s[i])); ++i) {
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // The check comes before the multiply, so v*10+d cannot wrap; text with no digits gives 0.
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep leaves the unslept time in ts, so after a signal only what is left is slept.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 64 bits: a 32-bit long of milliseconds wraps after 24.8 days up.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool key_usable(const std::string& key) {
  if (key.empty() || key.size() >= 16) return true;
  LOG_ERR("AES-128 key too short: " << key.size() << " bytes, 16 needed");
  return false;
}

bool iv_usable(const std::string& iv) {
  if (iv.empty() || iv.size() == 16) return true;
  LOG_ERR("AES-128 IV must be 16 bytes, not " << iv.size());
  return false;
}
