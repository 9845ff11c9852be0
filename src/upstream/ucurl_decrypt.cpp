// AES-128-CBC decryption of segment bodies straight into block storage. The
// cipher state outlives an interrupted body so that a resumed one continues it.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "buffer/cbuffer.h"
#include "common/log.h"
#include "upstream/ucurl.h"
#include "upstream/ucurl_support.h"

bool UCurl::prepare_cipher(const std::string& key, const std::string& iv_in, bool resume,
                           bool to_string) {
  if (!key_usable(key) || !iv_usable(iv_in)) {
    release_cipher();
    return false;
  }
  if (!key.empty() && !resume) {
    if (iv_in.empty())
      memset(iv, 0, sizeof(iv));
    else
      memcpy(iv, iv_in.data(), sizeof(iv));
    release_cipher();
    held_plaintext.clear();
    cipher_ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(cipher_ctx, EVP_aes_128_cbc(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.data()), iv);
  } else if (key.empty()) {
    release_cipher();
  } else if (!cipher_ctx && !to_string) {
    // Without the interrupted body's cipher state the rest cannot be decrypted.
    LOG_ERR("No cipher state to resume the encrypted segment");
    return false;
  }
  return true;
}

void UCurl::release_cipher() {
  if (cipher_ctx) EVP_CIPHER_CTX_free(cipher_ctx);
  cipher_ctx = nullptr;
}

bool UCurl::flush_inspected(CBuffer* cbuffer) {
  auto inspect = std::move(inspect_plaintext);
  inspect_plaintext = nullptr;
  inspect(&held_plaintext);
  const bool ok = cbuffer->write(held_plaintext.data(), held_plaintext.size()) == held_plaintext.size();
  held_plaintext.clear();
  return ok;
}

bool UCurl::decrypt_into(CBuffer* cbuffer, const char* data, size_t n) {
  while (n > 0 && inspect_plaintext) {
    // The start of the body is held back until there is enough of it to look at.
    const size_t piece = std::min(n, UCURL_READ_UNIT);
    std::string plain(piece + 32, '\0');
    int outl = 0;
    if (EVP_DecryptUpdate(cipher_ctx, reinterpret_cast<unsigned char*>(&plain[0]), &outl,
                          reinterpret_cast<const unsigned char*>(data), static_cast<int>(piece)) != 1)
      return false;
    held_plaintext.append(plain.data(), static_cast<size_t>(outl));
    data += piece;
    n -= piece;
    if (held_plaintext.size() >= inspect_bytes && !flush_inspected(cbuffer)) return false;
  }
  while (n > 0) {
    size_t piece = std::min(n, UCURL_READ_UNIT);
    char* dst;
    uint64_t room = cbuffer->write_get_available(&dst);
    if (room < piece + 32) room = cbuffer->write_get_available_newblock(&dst);
    if (room < piece + 32) return false;
    int outl = 0;
    if (EVP_DecryptUpdate(cipher_ctx, reinterpret_cast<unsigned char*>(dst), &outl,
                          reinterpret_cast<const unsigned char*>(data), static_cast<int>(piece)) != 1)
      return false;
    cbuffer->write_notify_written(static_cast<uint64_t>(outl));
    data += piece;
    n -= piece;
  }
  return true;
}

void UCurl::finish_decrypt(CBuffer* cbuffer) {
  if (!cipher_ctx || !cbuffer) return;
  if (inspect_plaintext) {
    unsigned char last[32];
    int outl = 0;
    if (EVP_DecryptFinal_ex(cipher_ctx, last, &outl) == 1 && outl > 0)
      held_plaintext.append(reinterpret_cast<char*>(last), static_cast<size_t>(outl));
    flush_inspected(cbuffer);
    return;
  }
  char* dst;
  uint64_t room = cbuffer->write_get_available(&dst);
  if (room < 32) room = cbuffer->write_get_available_newblock(&dst);
  if (room >= 32) {
    // A final block without valid padding yields nothing.
    int outl = 0;
    EVP_DecryptFinal_ex(cipher_ctx, reinterpret_cast<unsigned char*>(dst), &outl);
    if (outl > 0) cbuffer->write_notify_written(static_cast<uint64_t>(outl));
  }
}
