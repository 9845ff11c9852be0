/*
 * Decrypts AES-128-CBC through OpenSSL EVP in the caller's buffer: start sets up the cipher
 * without padding, each decrypt call turns whole blocks to plaintext and keeps the last decrypted
 * block plus any incomplete ciphertext in carry_, restore puts those bytes at the head of the next
 * area, and finish checks and strips the padding from the held block.
 */
#include "upstream/cbc_in_place.h"

#include <openssl/evp.h>

#include <cstring>

namespace {
constexpr size_t AES_BLOCK = 16;
}  // namespace

CbcInPlace::~CbcInPlace() { stop(); }

bool CbcInPlace::start(const unsigned char* key, const unsigned char* iv) {
  stop();
  ctx_ = EVP_CIPHER_CTX_new();
  // Without padding EVP releases every whole block at once and may work in
  // place; the padding is taken off here at the end.
  if (!ctx_ || EVP_DecryptInit_ex(ctx_, EVP_aes_128_cbc(), nullptr, key, iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1) {
    stop();
    return false;
  }
  return true;
}

void CbcInPlace::stop() {
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
  plain_ = partial_ = 0;
}

void CbcInPlace::restore(char* area) const {
  if (carried() > 0) memcpy(area, carry_, carried());
}

long CbcInPlace::decrypt(char* area, size_t n) {
  const size_t cipher = partial_ + n;
  const size_t whole = cipher - cipher % AES_BLOCK;
  if (whole > 0) {
    auto* p = reinterpret_cast<unsigned char*>(area) + plain_;
    int outl = 0;
    if (EVP_DecryptUpdate(ctx_, p, &outl, p, static_cast<int>(whole)) != 1 ||
        static_cast<size_t>(outl) != whole)
      return -1;
  }
  const size_t plain = plain_ + whole;  // a multiple of the block
  // Example: 5 bytes carried and 30 new: 32 decrypted, 16 released, and 16 plus 3 carried.
  const size_t done = plain > AES_BLOCK ? plain - AES_BLOCK : 0;
  plain_ = plain - done;
  partial_ = cipher - whole;
  memcpy(carry_, area + done, carried());
  return static_cast<long>(done);
}

size_t CbcInPlace::finish(char* area) {
  // The body must end with exactly one held block and no stray ciphertext.
  if (plain_ != AES_BLOCK || partial_ != 0) return 0;
  restore(area);
  const unsigned char pad = carry_[AES_BLOCK - 1];
  // Padding is 1 to 16 bytes, each equal to the count.
  if (pad == 0 || pad > AES_BLOCK) return 0;
  for (size_t i = AES_BLOCK - pad; i < AES_BLOCK; ++i)
    if (carry_[i] != pad) return 0;
  return AES_BLOCK - pad;
}
