// Body framing: Content-Length, chunked, or up to the close; into a string
// (playlists, keys) or into block storage (segments), with range resume.
#include <strings.h>

#include <algorithm>
#include <memory>

#include "buffer/aligned_alloc.h"
#include "buffer/cbuffer.h"
#include "common/log.h"
#include "common/text_utils.h"
#include "observe/metrics.h"
#include "upstream/chunked_body.h"
#include "upstream/ucurl.h"
#include "upstream/ucurl_support.h"

namespace {

// Start of "bytes <start>-<end>/<total>"; 0 when the value has no such form.
uint64_t range_start(const std::string& v) {
  size_t b = v.find("bytes ");
  if (b == std::string::npos) return 0;
  size_t dash = v.find('-', b + 6);
  if (dash == std::string::npos) return 0;
  return header_u64(v.substr(b + 6, dash - b - 6));
}

// Transfer codings the body reader knows: none, or chunked alone.
enum class Coding { NONE, CHUNKED, OTHER };

Coding transfer_coding(const header* te) {
  if (!te) return Coding::NONE;
  std::string v = te->value;
  trim(v);
  if (strcasecmp(v.c_str(), "chunked") == 0) return Coding::CHUNKED;
  if (v.empty() || strcasecmp(v.c_str(), "identity") == 0) return Coding::NONE;
  return Coding::OTHER;
}

// Reads of chunk framing into the plain path stay short, so that most
// payload still lands straight in block storage.
constexpr size_t FRAMING_READ = 512;

struct AlignedDeleter {
  void operator()(char* p) const {
    if (p) aligned_free(p);
  }
};

// Last byte of "bytes <start>-<end>/<total>"; UINT64_MAX when the value has no such form.
uint64_t range_last(const std::string& v) {
  size_t b = v.find("bytes ");
  size_t dash = b == std::string::npos ? b : v.find('-', b + 6);
  if (dash == std::string::npos || dash + 1 >= v.size() || !isdigit(static_cast<unsigned char>(v[dash + 1])))
    return UINT64_MAX;
  return header_u64(v, dash + 1);
}

}  // namespace

bool UCurl::deliver(const char* data, size_t n, std::string* out, CBuffer* cbuffer) {
  if (n == 0) return true;
  if (out) {
    out->append(data, n);
    return true;
  }
  if (cipher.active()) return decrypt_into(cbuffer, data, n);
  return cbuffer->write(data, n) == n;
}

bool UCurl::get_read_body(std::string* buffer, std::string* out, CBuffer* cbuffer,
                          size_t* bytes_read, std::string key,
                          const std::atomic<bool>* should_finish, bool resume,
                          const std::string& iv_in) {
  *bytes_read = 0;
  unconfirmed_close = false;
  if (!out && !cbuffer) return false;
  if (!prepare_cipher(key, iv_in, resume, out != nullptr)) return false;
  if (out) out->clear();

  if (http11 != 0 && http11 != 1) {
    release_cipher();
    LOG_ERR("Unsupported HTTP version");
    return false;
  }
  // HTTP/1.0, and HTTP/1.1 without length or coding: the body ends when the
  // peer closes.
  uint64_t limit = UINT64_MAX;
  bool to_close = true;
  // The connection can carry the next request once the body is read.
  bool reusable = http11 == 1;
  ChunkedBody chunks;
  bool chunked = false;
  const header* cl = find_header("Content-Length");
  if (http11 == 0 && cl && !cl->value.empty() && isdigit(static_cast<unsigned char>(cl->value[0]))) {
    // An HTTP/1.0 peer that keeps the connection open after its body must
    // not make a whole body look cut short.
    const uint64_t length = header_u64(cl->value);
    if (length != UINT64_MAX) {
      limit = length;
      to_close = false;
    }
  }
  if (http11 == 1) {
    const Coding coding = transfer_coding(find_header("Transfer-Encoding"));
    if (coding == Coding::OTHER) {
      LOG_ERR("Unsupported transfer coding: " << find_header("Transfer-Encoding")->value);
      release_cipher();
      return false;
    }
    if (coding == Coding::CHUNKED) {
      chunked = true;
      to_close = false;
      // A length beside the coding is a lie about one of them: whatever
      // follows the body cannot be trusted to start the next response.
      if (cl) reusable = false;
    } else if (cl) {
      limit = cl->value.empty() || !isdigit(static_cast<unsigned char>(cl->value[0]))
                  ? UINT64_MAX
                  : header_u64(cl->value);
      if (limit == UINT64_MAX) {  // absent digits, or beyond any real body
        LOG_ERR("Content-Length unknown");
        release_cipher();
        return false;
      }
      to_close = false;
    } else if (status == 204 || status == 304) {
      limit = 0;  // no body, whatever the head says
      to_close = false;
    } else {
      reusable = false;
    }
  }
  const header* cr = find_header("Content-Range");
  uint64_t start = cr ? range_start(cr->value) : 0;
  // Bodies into strings are whole resources whatever `window` says.
  const uint64_t end = out ? UINT64_MAX : window.end;
  // A resumed or ranged request answered from an earlier offset (a server
  // that ignores ranges sends everything): drop what was delivered already
  // or not asked for.
  uint64_t skip = 0;
  if (resume || end != UINT64_MAX) {
    if (start > requested_from) {
      LOG_ERR("Content-Range starts at " << start << ", asked for " << requested_from);
      release_cipher();
      return false;
    }
    skip = requested_from - start;
  }
  if (cr && end != UINT64_MAX && window.exact && status == 206 && range_last(cr->value) < end - 1) {
    LOG_ERR("Content-Range " << cr->value << " ends before byte " << end - 1);
    release_cipher();
    return false;
  }
  body_position = start;

  // A string body is held whole in memory: its size is bounded, whatever the framing.
  bool too_large = out && !chunked && !to_close && limit > string_body_limit;
  uint64_t received = 0;
  bool ok = !too_large;
  auto consume = [&](const char* p, size_t n) {
    // Bytes past the end of the range are not the segment's.
    const size_t e = static_cast<size_t>(
        std::min<uint64_t>(n, body_position < end ? end - body_position : 0));
    received += n;
    body_position += n;
    size_t d = static_cast<size_t>(std::min<uint64_t>(skip, n));
    skip -= d;
    if (out && out->size() + (e > d ? e - d : 0) > string_body_limit) {
      too_large = true;
      ok = false;
      return;
    }
    if (e > d && !deliver(p + d, e - d, out, cbuffer)) ok = false;
  };
  auto stopping = [&] { return (should_finish && *should_finish) || stop_now(); };
  // Received bytes, framing included; false on bytes past the body's end.
  auto take = [&](const char* p, size_t n) {
    if (!chunked) {
      consume(p, n);
      return true;
    }
    return chunks.feed(p, n, consume) == n;
  };
  auto rest = [&] { return chunked ? !chunks.done() && !chunks.bad() : received < limit; };
  auto more = [&] { return body_position < end && rest(); };

  if (ok && !take(buffer->data(), static_cast<size_t>(std::min<uint64_t>(buffer->size(), limit))))
    reusable = false;
  // More than the length came with the head: what follows the body cannot be
  // trusted to start the next response.
  if (!chunked && buffer->size() > limit) reusable = false;

  std::unique_ptr<char, AlignedDeleter> area;
  bool ended_early = false;
  // A body ended by a close that proves nothing (TLS without close_notify).
  bool cut_unconfirmed = false;
  bool stopped = false;
  while (ok && more()) {
    // A full block buffer stops the reading until the player has drained
    // some; TCP holds the upstream back meanwhile. The pause is the
    // player's, so no receive wait runs during it.
    auto held_back = [&] {
      const bool hold = hold_reading && hold_reading();  // asked every time: it may keep figures
      return hold || (buffer_limit != 0 && cbuffer->size.load() >= buffer_limit);
    };
    while (cbuffer && !out && held_back() && !stopping()) sleep_ms(50);
    if (stopping()) {
      stopped = true;
      LOG_OUT("forced stream break. should finish");
      do_disconnect();
      break;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(UCURL_READ_UNIT, limit - received));
    const bool framing = chunked && chunks.data_left() == 0;
    size_t got = 0;
    if (out || to_close) {
      std::string bytes = receive(want, ucurl_timeouts.string_body_ms);
      got = bytes.size();
      if (got > 0 && !take(bytes.data(), got)) reusable = false;
    } else if (skip > 0 || framing) {
      if (!area) area.reset(static_cast<char*>(aligned_malloc(UCURL_READ_UNIT)));
      if (!area) {
        ok = false;
        break;
      }
      if (framing && skip == 0) want = FRAMING_READ;
      ssize_t n = receive_stream(area.get(), want);
      got = n > 0 ? static_cast<size_t>(n) : 0;
      if (got > 0 && !take(area.get(), got)) reusable = false;
    } else {
      // Payload goes straight into block storage; ciphertext lands behind
      // the cipher's carried bytes and is decrypted where it lies.
      char* dst;
      const bool encrypted = cipher.active();
      const size_t lead = encrypted ? cipher.carried() : 0;
      const uint64_t room = encrypted ? cipher_area(cbuffer, &dst) : cbuffer->write_get_available(&dst);
      if (room == 0) {
        ok = false;
        break;
      }
      if (chunked) want = static_cast<size_t>(std::min<uint64_t>(want, chunks.data_left()));
      want = static_cast<size_t>(std::min<uint64_t>(want, end - body_position));
      ssize_t n = receive_stream(dst + lead, static_cast<size_t>(std::min<uint64_t>(want, room)));
      got = n > 0 ? static_cast<size_t>(n) : 0;
      if (got > 0) {
        received += got;
        body_position += got;
        if (chunked) chunks.data_taken(got);
        if (!encrypted)
          cbuffer->write_notify_written(got);
        else if (!decrypted_in_place(cbuffer, dst, got))
          ok = false;
      }
    }
    if (got == 0) {
      // After the last chunk only the trailer and the final CRLF are due,
      // which carry no byte of the body: it is whole.
      ended_early = !to_close && !(chunked && chunks.state() == ChunkedBody::TRAILER);
      cut_unconfirmed = to_close && transport && transport->close_unconfirmed();
      do_disconnect();
      break;
    }
  }
  *bytes_read = static_cast<size_t>(received);
  body_too_large = too_large;
  if (too_large) LOG_ERR("Body larger than " << string_body_limit << " bytes");
  if (!ok) {
    release_cipher();
    return false;
  }
  // The range is had and the answer holds more: the connection cannot carry
  // the next request.
  if (ok && body_position >= end && rest()) reusable = false;
  // A whole answer to a range, or a range answer, that ends inside the range.
  if (!stopped && !ended_early && !chunks.bad() && end != UINT64_MAX && window.exact && body_position < end) {
    LOG_ERR("Body ended at byte " << body_position << " before the end of the range " << end);
    do_disconnect();
    return false;
  }
  if (chunks.bad() || ended_early) {
    // A body cut short is not a whole body: keep the cipher state and the
    // position so that the rest can be asked for.
    if (chunks.bad())
      LOG_ERR("Malformed chunked body after " << received << " bytes");
    else if (chunked)
      LOG_ERR("Chunked body ended after " << received << " bytes");
    else
      LOG_ERR("Body ended after " << received << " of " << limit << " bytes");
    do_disconnect();
    return false;
  }
  if (cut_unconfirmed) {
    if (!accept_unconfirmed_close) {
      // Whoever can close the TCP connection can cut the body here: ask for
      // the rest as after a reset, keeping the cipher state and the position.
      LOG_ERR("TLS peer " << connected_host << " closed without close_notify after " << received
                          << " bytes");
      unconfirmed_close = true;
      return false;
    }
    LOG_ERR("TLS peer " << connected_host << " closed without close_notify - body taken as complete");
    observe::count_tls_close_without_notify();
  }
  finish_decrypt(cbuffer);
  release_cipher();
  const header* conn = find_header("Connection");
  if (!reusable || (conn && strcasecmp(conn->value.c_str(), "close") == 0))
    do_disconnect();
  else
    idle = fd >= 0;
  return true;
}
