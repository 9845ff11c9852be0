// AES-128-CBC decryption of segment bodies in block storage: the ciphertext
// is received where its plaintext will be read from and decrypted there. The
// cipher state outlives an interrupted body so that a resumed one continues it.
#include <algorithm>
#include <cstring>

#include "buffer/cbuffer.h"
#include "common/log.h"
#include "upstream/ucurl.h"
#include "upstream/ucurl_support.h"

namespace {
constexpr size_t AES_BLOCK = 16;
}  // namespace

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
    if (!cipher.start(reinterpret_cast<const unsigned char*>(key.data()), iv)) {
      LOG_ERR("AES-128-CBC cipher unavailable");
      return false;
    }
  } else if (key.empty()) {
    release_cipher();
  } else if (!cipher.active() && !to_string) {
    // Without the interrupted body's cipher state the rest cannot be decrypted.
    LOG_ERR("No cipher state to resume the encrypted segment");
    return false;
  }
  return true;
}

void UCurl::release_cipher() { cipher.stop(); }

bool UCurl::flush_inspected(CBuffer* cbuffer) {
  auto inspect = std::move(inspect_plaintext);
  inspect_plaintext = nullptr;
  inspect(&held_plaintext);
  const bool ok = cbuffer->write(held_plaintext.data(), held_plaintext.size()) == held_plaintext.size();
  held_plaintext.clear();
  return ok;
}

size_t UCurl::cipher_area(CBuffer* cbuffer, char** area) {
  const size_t carried = cipher.carried();
  uint64_t room = cbuffer->write_get_available(area);
  // Less than a block after the carried bytes could release nothing.
  if (room < carried + AES_BLOCK) room = cbuffer->write_get_available_newblock(area);
  if (room < carried + AES_BLOCK) return 0;
  cipher.restore(*area);
  return static_cast<size_t>(room) - carried;
}

bool UCurl::commit_plain(CBuffer* cbuffer, char* p, size_t n) {
  if (n == 0) return true;
  if (inspect_plaintext) {
    // The start of the body is held back until there is enough of it to look at.
    held_plaintext.append(p, n);
    return held_plaintext.size() < inspect_bytes || flush_inspected(cbuffer);
  }
  cbuffer->write_notify_written(n);
  return true;
}

bool UCurl::decrypted_in_place(CBuffer* cbuffer, char* area, size_t n) {
  const long done = cipher.decrypt(area, n);
  return done >= 0 && commit_plain(cbuffer, area, static_cast<size_t>(done));
}

bool UCurl::decrypt_into(CBuffer* cbuffer, const char* data, size_t n) {
  while (n > 0) {
    char* area;
    const size_t room = cipher_area(cbuffer, &area);
    if (room == 0) return false;
    const size_t piece = std::min(n, room);
    memcpy(area + cipher.carried(), data, piece);
    if (!decrypted_in_place(cbuffer, area, piece)) return false;
    data += piece;
    n -= piece;
  }
  return true;
}

void UCurl::finish_decrypt(CBuffer* cbuffer) {
  if (!cipher.active() || !cbuffer) return;
  // A final block without valid padding yields nothing.
  if (inspect_plaintext) {
    char last[AES_BLOCK];
    held_plaintext.append(last, cipher.finish(last));
    flush_inspected(cbuffer);
    return;
  }
  char* area;
  uint64_t room = cbuffer->write_get_available(&area);
  if (room < AES_BLOCK) room = cbuffer->write_get_available_newblock(&area);
  if (room >= AES_BLOCK) commit_plain(cbuffer, area, cipher.finish(area));
}
