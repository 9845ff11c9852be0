/*
 * Builds HLS test material: deterministic pseudo-random bytes, AES-128-CBC through OpenSSL's EVP
 * interface, IV text and playlist texts.
 */
#include "hls_fixture.h"

#include <openssl/evp.h>

#include <memory>

namespace {

// Key and IV are read as 16 bytes each. The output has 32 spare bytes for the padding OpenSSL adds
// by default: 20 plaintext bytes encrypt to 32, and 16 also encrypt to 32, since a whole padding
// block is added.
std::string aes128_cbc(const std::string& in, const std::string& key, const std::string& iv,
                       bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                 &EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1)
    return std::string();
  std::string out(in.size() + 32, '\0');
  auto* o = reinterpret_cast<unsigned char*>(&out[0]);
  int n = 0;
  int tail = 0;
  // A failing final step, such as bad padding on decryption, yields an empty string.
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1)
    return std::string();
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

std::string hls_bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The seed is mixed into a fixed start state, and each byte is the low 8 bits of the state after
  // three shift-and-xor steps, so equal seeds give equal bytes.
  uint32_t x = 2463534242u ^ (seed * 2654435761u);
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x & 0xff);
  }
  return s;
}

std::string aes128_cbc_encrypt(const std::string& plain, const std::string& key,
                               const std::string& iv) {
  return aes128_cbc(plain, key, iv, true);
}

std::string aes128_cbc_decrypt(const std::string& cipher, const std::string& key,
                               const std::string& iv) {
  return aes128_cbc(cipher, key, iv, false);
}

// Each byte becomes two lower-case digits, high nibble first, so byte 0x1f gives "1f".
std::string hls_iv_hex(const std::string& iv) {
  static const char digits[] = "0123456789abcdef";
  std::string s = "0x";
  for (unsigned char c : iv) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::string media_playlist(uint32_t target_duration, uint64_t first_seq,
                           const std::vector<std::string>& entries, bool ended) {
  std::string s = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" +
                  std::to_string(target_duration) + "\n#EXT-X-MEDIA-SEQUENCE:" +
                  std::to_string(first_seq) + "\n";
  for (const auto& e : entries) {
    // Any entry not starting with "#", an empty one included, gets an EXTINF of the target
    // duration, so target 6 gives "#EXTINF:6.0,".
    if (e.empty() || e[0] != '#') s += "#EXTINF:" + std::to_string(target_duration) + ".0,\n";
    s += e + "\n";
  }
  if (ended) s += "#EXT-X-ENDLIST\n";
  return s;
}

std::string master_playlist(const std::vector<std::pair<uint64_t, std::string>>& variants) {
  std::string s = "#EXTM3U\n";
  for (const auto& v : variants)
    s += "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=" + std::to_string(v.first) + "\n" + v.second +
         "\n";
  return s;
}
