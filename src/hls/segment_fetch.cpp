// Fetching one segment: its key, its IV, its init section, its byte range.
#include <algorithm>
#include <utility>

#include "common/log.h"
#include "hls/hlsparser.h"

ByteWindow chunk_window(const Chunk& c) {
  ByteWindow w;
  if (c.has_range) {
    w.first = c.range.offset;
    // A range past 2^64 is refused by the client as empty.
    w.end = c.range.length > UINT64_MAX - c.range.offset ? c.range.offset
                                                         : c.range.offset + c.range.length;
  }
  return w;
}

bool MasterPlaylist::update_key(const std::string& url, std::string* key, std::string* key_url) {
  if (url.empty()) {
    key->clear();
    key_url->clear();
    return true;
  }
  if (url == *key_url) return true;
  LOG_OUT("getting new decryption key from: " << url);
  // Until a key has arrived nothing is remembered, so the next attempt asks again
  // and no segment is ever decrypted with a stale or empty key.
  key->clear();
  key_url->clear();
  UCurl kc;
  kc.stop_requested = [this] { return should_finish.load(); };
  kc.request_headers = request_headers;
  kc.cookies = cookies;
  expect_expiry(&kc, url);
  std::string k;
  if (!kc.get(url, &k, UCURL_MAX_KEY_BODY) || k.size() < 16) {
    LOG_ERR("unable to get decryption key from: " << url);
    note_failure(kc, url);
    return false;
  }
  remember_answered(url);
  *key = std::move(k);
  *key_url = url;
  return true;
}

std::string MasterPlaylist::chunk_iv(const Chunk& c) const {
  if (key.empty()) return std::string();
  if (!c.iv.empty() || iv_rule != IvRule::SEQUENCE) return c.iv;
  return sequence_iv(c.seq);
}

void MasterPlaylist::judge_iv(uint64_t seq, std::string* plain) {
  const std::string seq_iv = sequence_iv(seq);
  iv_rule = judge_iv_rule(*plain, seq_iv);
  if (iv_rule == IvRule::SEQUENCE) {
    // Decrypted with the zero IV: only the first block needs the other one.
    for (size_t i = 0; i < 16 && i < plain->size(); ++i) (*plain)[i] ^= seq_iv[i];
    LOG_OUT("segments without IV are decrypted with their media sequence number as IV");
  } else if (iv_rule == IvRule::ZERO) {
    LOG_OUT("segments without IV are decrypted with an all-zero IV");
  }
}

bool MasterPlaylist::write_init_section(const InitSection& m) {
  if (m.url.empty() || m.same_bytes(current_map)) return true;
  LOG_OUT("getting init section from " << m.url);
  ByteWindow w;
  if (m.has_range) {
    w.first = m.range.offset;
    w.end = m.range.length > kMaxInitSection ? m.range.offset : m.range.offset + m.range.length;
  } else {
    // Its size is unknown: one byte more than allowed tells that it is too large.
    w.end = kMaxInitSection + 1;
    w.exact = false;
  }
  if (m.range.length > kMaxInitSection || !update_key(m.key_url)) {
    if (m.range.length > kMaxInitSection)
      LOG_ERR("init section " << m.url << " larger than " << kMaxInitSection << " bytes");
    return false;
  }
  CBuffer init;
  double speed = 0;
  // The stream's bound is on its own buffer; nobody drains this one meanwhile.
  const uint64_t limit = curl.buffer_limit;
  curl.buffer_limit = 0;
  expect_expiry(&curl, m.url);
  const int64_t got = curl.get_stream(m.url, &init, false, speed, key, &should_finish, w.first,
                                      key.empty() ? std::string() : m.iv, w);
  curl.buffer_limit = limit;
  const std::string bytes = init.read_all();
  if (got == -1) {
    note_failure(curl, m.url);
    return false;
  }
  remember_answered(m.url);
  if (bytes.size() > kMaxInitSection) {
    LOG_ERR("init section " << m.url << " larger than " << kMaxInitSection << " bytes");
    return false;
  }
  if (buffer->write(bytes.data(), bytes.size()) != bytes.size()) return false;
  LOG_OUT("got init section from " << m.url << " with size " << bytes.size());
  current_map = m;
  if (segment_starts) current_init = std::make_shared<const std::string>(bytes);
  return true;
}

int64_t MasterPlaylist::fetch_chunk(const Chunk& c, uint64_t* from_byte, double& speed) {
  const ByteWindow w = chunk_window(c);
  if (!write_init_section(c.map) || !update_key(c.key_url)) return -1;
  if (!key.empty() && c.iv.empty() && iv_rule == IvRule::UNDECIDED && c.seq != 0 &&
      *from_byte == w.first) {
    // Sequence 0 gives both IVs the same value and so tells nothing.
    const uint64_t seq = c.seq;
    curl.inspect_plaintext = [this, seq](std::string* plain) { judge_iv(seq, plain); };
  }
  expect_expiry(&curl, c.url);
  const int64_t got =
      curl.get_stream(c.url, buffer, false, speed, key, &should_finish, *from_byte, chunk_iv(c), w);
  if (got != -1) {
    remember_answered(c.url);
    return got;
  }
  // Bytes came: the URL answered 2xx, whatever it answers to the resume.
  if (curl.body_position > *from_byte) remember_answered(c.url);
  note_failure(curl, c.url);
  // A resumed attempt continues where this one stopped.
  *from_byte = std::max<uint64_t>(curl.body_position, w.first);
  return got;
}
