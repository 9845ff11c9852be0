/*
 * Test helpers for the upstream client. Two guards swap process-wide state for the length of one
 * test and put it back on destruction: one swaps the segment and playlist cache maps, the other
 * the client's timeouts. Copying is deleted in both, so the restore runs once per guard. Seeded
 * random data and AES-128-CBC encryption build segment bodies that tests can compare byte for byte
 * after decryption.
 */
#pragma once
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>

#include "buffer/cbuffer.h"
#include "cachemap/cachemap.h"
#include "support/buffer_drain.h"
#include "upstream/ucurl.h"

// Fresh, empty process-wide cache maps for one test; the old ones come back after.
class ScopedCacheMaps {
 public:
  // Both old pointers are taken in the initializer list, before the body points the globals at
  // this guard's own maps.
  ScopedCacheMaps() : saved_(cache_map), saved_playlist_(cache_map_playlist) {
    cache_map = &segments;
    cache_map_playlist = &playlists;
  }
  // The destructor body runs before segments and playlists are destroyed, so the globals never
  // point at a dead map.
  ~ScopedCacheMaps() {
    cache_map = saved_;
    cache_map_playlist = saved_playlist_;
  }
  ScopedCacheMaps(const ScopedCacheMaps&) = delete;
  ScopedCacheMaps& operator=(const ScopedCacheMaps&) = delete;

  CacheMap segments;
  CacheMap playlists;

 private:
  CacheMap* saved_;
  CacheMap* saved_playlist_;
};

// Short waits of the upstream client for one test; the defaults come back after.
struct ShortUCurlWaits {
  // Only the reading waits follow ms; connect and send stay at 1000 ms. The destructor calls
  // ucurl_timeouts_reset rather than saving earlier values.
  explicit ShortUCurlWaits(long ms, long pause_ms = 20) {
    ucurl_timeouts.connect_ms = 1000;
    ucurl_timeouts.send_ms = 1000;
    ucurl_timeouts.status_line_ms = ms;
    ucurl_timeouts.header_ms = ms;
    ucurl_timeouts.string_body_ms = ms;
    ucurl_timeouts.stream_body_ms = ms;
    ucurl_timeouts.attempt_pause_ms = pause_ms;
  }
  ~ShortUCurlWaits() { ucurl_timeouts_reset(); }
  ShortUCurlWaits(const ShortUCurlWaits&) = delete;
  ShortUCurlWaits& operator=(const ShortUCurlWaits&) = delete;
};


// The same seed always gives the same bytes; each char keeps the low 8 bits of a 32-bit draw.
inline std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// AES-128-CBC with PKCS#7 padding; an empty iv means 16 zero bytes.
inline std::string encrypt(const std::string& plain, const std::string& key,
                           const std::string& iv = std::string()) {
  unsigned char zero[16] = {};
  const unsigned char* ivp = iv.empty() ? zero : reinterpret_cast<const unsigned char*>(iv.data());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), ivp);
  // PKCS#7 adds 1 to 16 bytes, so plain.size() + 16 always has room; 32 plain bytes give 48, and
  // (1<<20)+3 give 1048592.
  std::string out(plain.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(&out[0]), &n1,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // The final call writes the padding block right after the n1 bytes that the update produced.
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(&out[n1]), &n2);
  EVP_CIPHER_CTX_free(c);
  // Shrink to what was written, e.g. 5 plain bytes leave 16.
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}
