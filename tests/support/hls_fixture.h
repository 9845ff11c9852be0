#pragma once
#include <chrono>
#include <cstdint>
#include <thread>
#include <string>
#include <vector>

// Helpers for tests that serve HLS streams: segment bytes, AES-128-CBC with
// PKCS#7 padding (as segments are encrypted), and playlist texts.

// Deterministic bytes that differ per seed and position.
std::string hls_bytes(size_t n, unsigned seed);

std::string aes128_cbc_encrypt(const std::string& plain, const std::string& key,
                               const std::string& iv = std::string(16, '\0'));
// Empty when the padding does not check out.
std::string aes128_cbc_decrypt(const std::string& cipher, const std::string& key,
                               const std::string& iv = std::string(16, '\0'));

// "0x" and 32 lower-case hex digits, as a key line names an IV.
std::string hls_iv_hex(const std::string& iv);

// A media playlist: "#EXTM3U", the target duration, the media sequence, then
// the given entries (a URL gets an EXTINF line before it; a line beginning with
// "#" is copied as it is), and "#EXT-X-ENDLIST" when `ended`.
std::string media_playlist(uint32_t target_duration, uint64_t first_seq,
                           const std::vector<std::string>& entries, bool ended);

// A master playlist of (bandwidth, URL) variants.
std::string master_playlist(const std::vector<std::pair<uint64_t, std::string>>& variants);

// Polls `done` every 5 ms until it is true or `timeout_ms` has passed.
template <class F>
bool wait_for(F done, long timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
