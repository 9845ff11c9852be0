#pragma once
#include <cstddef>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

// AES-128-CBC decryption of a body in the storage it was received into, with
// padding left to the end of the body. Until more ciphertext or the end comes,
// the last whole block stays unreleased (it may be the padding) and so does an
// incomplete block after it. These carried bytes (at most 31) are kept here as
// well, so they survive anything that happens to the storage between two
// bodies of one segment (a resumed range goes on from them).
class CbcInPlace {
 public:
  CbcInPlace() = default;
  ~CbcInPlace();
  CbcInPlace(const CbcInPlace&) = delete;
  CbcInPlace& operator=(const CbcInPlace&) = delete;

  bool active() const { return ctx_ != nullptr; }
  // A fresh body: 16-byte key and IV. False when the cipher cannot be set up.
  bool start(const unsigned char* key, const unsigned char* iv);
  void stop();

  // Bytes that must lead the next area: the carried ones.
  size_t carried() const { return plain_ + partial_; }
  // Puts the carried bytes at the start of `area`.
  void restore(char* area) const;
  // `n` new ciphertext bytes follow the carried ones at `area`: decrypts the
  // whole blocks in place and returns how many bytes from `area` on are final
  // plaintext; what follows them is carried. -1 when the cipher fails.
  long decrypt(char* area, size_t n);
  // End of the body: restores the carried block at `area` and returns the
  // length of its plaintext without the padding; 0 when the body did not end
  // on a block or the padding does not check out (nothing of it is kept).
  size_t finish(char* area);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  unsigned char carry_[32] = {};
  size_t plain_ = 0;    // decrypted block held back: 0 or 16
  size_t partial_ = 0;  // ciphertext of an incomplete block after it: 0 to 15
};
