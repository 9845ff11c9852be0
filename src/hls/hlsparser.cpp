#include "hls/hlsparser.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <sstream>
#include <thread>
#include <utility>

#include "common/log.h"
#include "http/text_utils.h"
#include "upstream/url_resolve.h"

namespace {

const char kStreamInf[] = "#EXT-X-STREAM-INF:";
const char kMediaSequence[] = "#EXT-X-MEDIA-SEQUENCE:";
const char kTargetDuration[] = "#EXT-X-TARGETDURATION:";
const char kKey[] = "#EXT-X-KEY:";
const char kEndList[] = "#EXT-X-ENDLIST";

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Leading decimal digits after white space; no digits give 0, too many saturate.
uint64_t leading_u64(const std::string& s, size_t from = 0) {
  size_t i = from;
  while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

// Feeds the lines after the first to `f(raw, trimmed)`, the way getline on a
// string stream splits them, skipping blank ones. The first line must be the
// m3u marker. False when it is not, or as soon as `f` returns false.
template <class F>
bool each_line(const std::string* text, F f) {
  std::istringstream in(*text);
  std::string line;
  if (!std::getline(in, line)) return true;
  if (trim(line) != "#EXTM3U") {
    LOG_ERR("This is not m3u playlist!");
    return false;
  }
  while (std::getline(in, line)) {
    std::string t = line;
    if (trim(t).empty()) continue;
    if (!f(line, t)) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0x" and 32 hex digits as 16 bytes; anything else gives an empty string.
std::string parse_iv(std::string v) {
  trim(v);
  if (v.size() != 34 || v[0] != '0' || (v[1] != 'x' && v[1] != 'X')) return std::string();
  std::string out(16, '\0');
  for (size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(v[2 + 2 * i]);
    const int lo = hex_value(v[3 + 2 * i]);
    if (hi < 0 || lo < 0) return std::string();
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

struct KeyLine {
  std::string uri;
  std::string iv;
};

// Reads the attribute list of a key line. A quoted value may hold commas; an
// unquoted one runs to the next comma or the end of the line.
KeyLine parse_key_line(const std::string& line) {
  KeyLine k;
  bool method_none = false;
  bool has_uri = false;
  size_t i = std::char_traits<char>::length(kKey);
  while (i < line.size()) {
    const size_t eq = line.find('=', i);
    if (eq == std::string::npos) break;
    std::string name = line.substr(i, eq - i);
    trim(name);
    std::string value;
    size_t next;
    if (eq + 1 < line.size() && line[eq + 1] == '"') {
      const size_t close = line.find('"', eq + 2);
      const size_t stop = close == std::string::npos ? line.size() : close;
      value = line.substr(eq + 2, stop - eq - 2);
      next = close == std::string::npos ? line.size() : line.find(',', close);
    } else {
      next = line.find(',', eq + 1);
      value = line.substr(eq + 1, (next == std::string::npos ? line.size() : next) - eq - 1);
    }
    trim(value);
    if (name == "METHOD") {
      method_none = value == "NONE";
    } else if (name == "URI" && !has_uri) {
      has_uri = true;
      k.uri = value;
    } else if (name == "IV") {
      k.iv = parse_iv(value);
    }
    if (next == std::string::npos) break;
    i = next + 1;
  }
  if (method_none || !has_uri) return KeyLine();
  return k;
}

}  // namespace

uint64_t clamp_speed(double kbps) {
  if (std::isnan(kbps) || kbps >= static_cast<double>(kMaxSpeed)) return kMaxSpeed;
  if (kbps <= 0) return 0;
  return static_cast<uint64_t>(kbps);
}

bool update_speed_stats(Stats* stats, uint64_t p, uint64_t bandwidth) {
  auto& h = stats->speed_history;
  if (p < (bandwidth >> 11)) {
    LOG_ERR("sudden speed drop! falling down immediately!");
    h[0] = p;
    stats->avg_speed = p;
    for (int i = 1; i < 5; ++i) h[i] = p >> 1;
    return true;
  }
  for (int i = 4; i > 0; --i) h[i] = uint64_t(h[i - 1]);
  h[0] = p;
  stats->avg_speed = (3 * uint64_t(h[0]) + 2 * uint64_t(h[1]) + 2 * uint64_t(h[2]) +
                      uint64_t(h[3]) + uint64_t(h[4])) / 9;
  return false;
}

int spawn_pthread(pthread_t* thread, void* (*entry)(void*), void* arg) {
  return pthread_create(thread, nullptr, entry, arg);
}

VariantPlaylist::VariantPlaylist(std::string url) : url(std::move(url)) {}

bool VariantPlaylist::parse_playlist(const std::string* text) {
  chunks.clear();
  const std::string& base = base_url.empty() ? url : base_url;
  uint64_t seq = 0;
  std::string key_url;
  std::string iv;
  return each_line(text, [&](const std::string& line, const std::string& t) {
    if (starts_with(line, kMediaSequence)) {
      seq = leading_u64(line, std::char_traits<char>::length(kMediaSequence));
    } else if (starts_with(line, kTargetDuration)) {
      const uint64_t d = leading_u64(line, std::char_traits<char>::length(kTargetDuration));
      target_duration = d > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(d);
    } else if (starts_with(line, kKey)) {
      KeyLine k = parse_key_line(line);
      key_url = k.uri.empty() ? std::string() : resolve_url(base, k.uri);
      iv = std::move(k.iv);
      LOG_OUT("key url: " << key_url);
    } else if (starts_with(line, kEndList)) {
      if (!chunks.empty()) chunks.back().last = true;
    } else if (line[0] != '#') {
      Chunk c;
      c.seq = seq++;
      c.url = resolve_url(base, t);
      c.key_url = key_url;
      if (!key_url.empty()) c.iv = iv;
      chunks.push_back(std::move(c));
    }
    return true;
  });
}

bool VariantPlaylist::refresh() {
  LOG_OUT("Chunklist: refresh variant");
  UCurl c;
  std::string body;
  if (!c.get(url, &body)) return false;
  base_url = c.effective_url;
  parse_playlist(&body);
  return !chunks.empty();
}

MasterPlaylist::MasterPlaylist(std::string url, CBuffer* buffer, uint64_t max_buffer_size,
                               Stats* stats, int32_t startFrom)
    : url(std::move(url)),
      buffer(buffer),
      max_buffer_size(max_buffer_size),
      startFrom(startFrom),
      stats(stats) {}

MasterPlaylist::~MasterPlaylist() = default;

bool MasterPlaylist::parse_playlist(const std::string* text) {
  variants.clear();
  const std::string& base = base_url.empty() ? url : base_url;
  uint64_t bandwidth = 0;
  return each_line(text, [&](const std::string& line, const std::string& t) {
    if (starts_with(line, kStreamInf)) {
      const size_t at = line.find("BANDWIDTH=");
      if (at == std::string::npos) {
        LOG_ERR("Variant does not specify bandwidth!");
        return false;
      }
      const size_t from = at + 10;
      const size_t comma = line.find(',', from);
      bandwidth = leading_u64(line.substr(from, comma == std::string::npos ? std::string::npos
                                                                             : comma - from));
    } else if (line[0] != '#') {
      PlaylistVariantDef v;
      v.bandwidth = bandwidth;
      v.url = resolve_url(base, t);
      variants.push_back(std::move(v));
    }
    return true;
  });
}

bool MasterPlaylist::start_refreshing() {
  LOG_OUT("start_refreshing");
  if (!refresh()) return false;
  last_seq = 0;
  delivered_any = false;
  key_url.clear();
  key.clear();
  refresh_countdown = 0;
  if (spawn(&refresh_thread, &do_refresh_timer, this) != 0) {
    LOG_ERR("unable to start refresh timer thread");
    return false;
  }
  refresh_thread_started = true;
  return true;
}

bool MasterPlaylist::refresh() {
  LOG_OUT("Refreshing ... ");
  UCurl c;
  std::string body;
  if (!c.get(url, &body)) {
    LOG_OUT("failed to get master playlist");
    return false;
  }
  LOG_OUT("got master playlist");
  base_url = c.effective_url;
  parse_playlist(&body);
  selected_variant = nullptr;
  boundary_low = 0;
  boundary_high = 0;
  return select_variant();
}

void MasterPlaylist::nap(std::chrono::milliseconds d) {
  // In short steps, so that the end of a stream is not held up by a whole pause.
  const auto step = std::chrono::milliseconds(50);
  const auto until = std::chrono::steady_clock::now() + d;
  while (!should_finish.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, step));
  }
}

void MasterPlaylist::refresh_timer() {
  LOG_OUT("refresh timer called");
  while (!should_finish.load()) {
    const int32_t countdown = refresh_countdown.load();
    if (countdown > 0) {
      LOG_OUT("not yet refresh time: " << countdown);
      --refresh_countdown;
      nap(timing.tick);
      continue;
    }
    if (running.load(std::memory_order_acquire)) {
      LOG_OUT("refresh will not be done at this time - still running");
      nap(timing.tick);
      continue;
    }
    LOG_OUT("refresh ...");
    if (!select_variant()) {
#if !defined(SP_MACOS)
      LOG_ERR("unable to select variand - should_finish");
#endif
      should_finish = true;
      nap(timing.tick);
      continue;
    }
    if (refresh_variant()) {
      nap(timing.tick);
      continue;
    }
    LOG_ERR("marking this variant as invalid");
    selected_variant->invalid = true;
    refresh_countdown = 0;
  }
}

bool MasterPlaylist::start_fill_thread() {
  if (spawn(&fill_thread, &do_masterplaylist_fill_buffer, this) != 0) {
    // Without a download thread the stream cannot go on; the variant is not to blame.
    running.store(false, std::memory_order_release);
    LOG_ERR("unable to start download thread - should_finish");
    should_finish = true;
    return true;
  }
  fill_thread_started = true;
  return true;
}

bool MasterPlaylist::refresh_variant() {
  running.store(true);
  if (fill_thread_started) {
    pthread_join(fill_thread, nullptr);
    fill_thread_started = false;
  }
  if (variant_playlist && variant_playlist->chunks.size() > 4) {
    LOG_ERR("Chunklist: Using cached playlist (still got " << variant_playlist->chunks.size()
                                                           << " chunks in advance)");
    return start_fill_thread();
  }
  if (variant_playlist && variant_playlist->refresh()) return start_fill_thread();
  running.store(false, std::memory_order_release);
  LOG_ERR("Unable to refresh variant of playlist");
  return false;
}

bool MasterPlaylist::select_variant() {
  const uint64_t avg = stats->avg_speed;
  const uint64_t low = boundary_low >> 10;
  LOG_OUT("select variant, curr avg in bps: " << (avg << 10));
  const bool selected_ok = selected_variant != nullptr && !selected_variant->invalid;
  if (avg < low) {
    // A slow download with plenty buffered keeps its variant, unless that
    // variant is unusable: then only a new selection can go on.
    const float fill = static_cast<float>(buffer->size.load());
    const float max = static_cast<float>(max_buffer_size);
    if (selected_ok && static_cast<double>(fill) >= 0.6 * static_cast<double>(max)) {
      LOG_OUT("download is slow, but buffer is adequate -> select variant canceled ("
              << static_cast<uint64_t>(fill) << " / " << static_cast<uint64_t>(max));
      return true;
    }
  } else if (!above_boundary_high(avg)) {
    if (selected_variant == nullptr) {
      LOG_ERR("Unable no variant chosen!");
      return false;
    }
    if (selected_ok) return true;
  }

  selected_variant = nullptr;
  variant_playlist.reset();
  PlaylistVariantDef* min = nullptr;
  PlaylistVariantDef* max = nullptr;
  for (auto& v : variants) {
    if (v.invalid) continue;
    if (min == nullptr || v.bandwidth < min->bandwidth) min = &v;
    if (max == nullptr || v.bandwidth > max->bandwidth) max = &v;
  }
  if (min == nullptr) return false;
  LOG_OUT("SELECT: min: " << min->bandwidth << " max: " << max->bandwidth);

  PlaylistVariantDef* best = min;
  for (auto& v : variants) {
    if (v.invalid) continue;
    LOG_OUT("SELECT BEST kbps: " << (best->bandwidth >> 10) << "CUR bps: " << avg);
    if (v.bandwidth > best->bandwidth && (v.bandwidth >> 10) <= avg) {
      LOG_OUT("SELECT NEW BEST: " << v.bandwidth);
      best = &v;
    }
  }
  selected_variant = best;

  PlaylistVariantDef* next = max;
  for (auto& v : variants) {
    if (v.invalid) continue;
    LOG_OUT("SELECT BEST first higher bps: " << next->bandwidth
                                             << "CUR BEST bps: " << best->bandwidth);
    if (v.bandwidth > best->bandwidth && v.bandwidth < next->bandwidth) {
      LOG_OUT("SELECT NEW BEST first higher: " << v.bandwidth);
      next = &v;
    }
  }

  variant_playlist.reset(new VariantPlaylist(best->url));
  boundary_low = best->bandwidth != min->bandwidth ? best->bandwidth : 0;
  if (best->bandwidth == max->bandwidth) {
    boundary_high = kNoUpperBoundary;
  } else {
    const double h = static_cast<double>(next->bandwidth) * 1.2;
    boundary_high = h >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(h);
  }
  LOG_OUT("selected variant bitrate: " << best->bandwidth << "URL: " << best->url);
  LOG_OUT("boundary low: " << boundary_low << " high: " << boundary_high);
  return true;
}

bool MasterPlaylist::update_key(const Chunk& c) {
  if (c.key_url.empty()) {
    key.clear();
    key_url.clear();
    return true;
  }
  if (c.key_url == key_url) return true;
  LOG_OUT("getting new decryption key from: " << c.key_url);
  // Until a key has arrived nothing is remembered, so the next attempt asks again
  // and no segment is ever decrypted with a stale or empty key.
  key.clear();
  key_url.clear();
  UCurl kc;
  std::string k;
  if (!kc.get(c.key_url, &k) || k.size() < 16) {
    LOG_ERR("unable to get decryption key from: " << c.key_url);
    return false;
  }
  key = std::move(k);
  key_url = c.key_url;
  return true;
}

bool MasterPlaylist::end_pass() {
  running.store(false, std::memory_order_release);
  return true;
}

bool MasterPlaylist::fill_buffer() {
  std::deque<Chunk>& q = variant_playlist->chunks;
  const uint32_t td = variant_playlist->target_duration;
  const uint64_t bandwidth = selected_variant->bandwidth;

  LOG_OUT("fill buffer for" << bandwidth);
  if (q.empty()) LOG_OUT("playlist chunks empty");
  if (should_finish.load()) LOG_OUT("playlist chunks - should_finish");
  const double first_countdown = td * 0.65;
  refresh_countdown = first_countdown >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(first_countdown);

  LOG_OUT("start from: " << startFrom);
  int64_t skip = startFrom;
  if (skip < 0) skip += static_cast<int64_t>(q.size());
  startFrom = 0;
  LOG_OUT("searching for new chunks (last seq got " << last_seq << ")");

  int64_t i = 0;
  bool active = false;
  while (!q.empty() && !should_finish.load()) {
    const Chunk c = q.front();
    if (skip > i) {
      LOG_OUT("skipping chunk from " << c.url << " as required by startFrom");
      q.pop_front();
      ++i;
      continue;
    }
    if (buffer->size.load() >= max_buffer_size) {
      LOG_OUT("buffer is full - not downloading more chunks ...");
      empty_reloads = 0;
      return end_pass();
    }
    q.pop_front();
    if (delivered_any && c.seq <= last_seq) {
      ++i;
      continue;
    }

    int attempts = 4;
    uint64_t from_byte = 0;
    double speed = 0;
    int64_t got = -1;
    for (;;) {
      LOG_OUT("getting chunk from " << c.url);
      const bool have_key = update_key(c);
      if (have_key) {
        got = curl.get_stream(c.url, buffer, false, speed, key, &should_finish, from_byte,
                              key.empty() ? std::string() : c.iv);
      }
      if (got != -1 || buffer->alloc_failed.load()) break;
      LOG_ERR("chunk get from " << c.url << " FAILED");
      if (--attempts == 0 || should_finish.load()) break;
      nap(timing.retry_pause);
      if (have_key) from_byte = curl.body_position;
      LOG_ERR("retry chunk get from " << c.url << " starting from byte " << from_byte);
    }

    if (buffer->alloc_failed.load()) {
      // Bytes went missing in the buffer: what follows would be corrupt.
      LOG_ERR("buffer allocation failed - should_finish");
      should_finish = true;
      break;
    }

    if (got != -1) {
      failed_chunks = 0;
      LOG_OUT("got chunk (seq " << c.seq << ") from " << c.url << " with size " << got
                                << ", speed " << speed << " kbps");
      last_seq = c.seq;
      delivered_any = true;
      if (c.last) {
#if !defined(SP_MACOS)
        LOG_OUT("last chunk - setting should_finish");
#endif
        should_finish = true;
      }
      const uint64_t p = clamp_speed(speed);
      stats->last_chunk_speed = p;
      stats->cbuff_size = buffer->size.load() >> 10;
      stats->selected_profile = bandwidth >> 10;
      if (update_speed_stats(stats, p, bandwidth)) {
        refresh_countdown = 0;
        empty_reloads = 0;
        return end_pass();
      }
    } else {
      ++failed_chunks;
      if (failed_chunks > 3) {
        LOG_ERR("too many failed subsequent chunks. Finishing stream.");
        should_finish = true;
      }
    }

    const uint64_t avg = stats->avg_speed;
    const uint64_t low = boundary_low >> 10;
    const uint64_t high = boundary_high >> 10;
    if (low > avg || above_boundary_high(avg)) {
      LOG_OUT("avg_speed out of boundaries! (" << avg << " " << low << " " << high << ")");
      refresh_countdown = 0;
      empty_reloads = 0;
      return end_pass();
    }
    active = true;
    ++i;
  }

  if (active) {
    empty_reloads = 0;
  } else {
    ++empty_reloads;
    refresh_countdown = static_cast<int32_t>(td >> 2);
    if (empty_reloads > 5) {
      LOG_ERR("no new chunks in many playlist reloads");
      should_finish = true;
    }
  }
  return end_pass();
}

void MasterPlaylist::finish() {
#if !defined(SP_MACOS)
  LOG_OUT("MasterPlaylist::finish");
#endif
  should_finish = true;
  if (refresh_thread_started) {
    pthread_join(refresh_thread, nullptr);
    refresh_thread_started = false;
  }
  if (fill_thread_started) {
    pthread_join(fill_thread, nullptr);
    fill_thread_started = false;
  }
}

void* do_refresh_timer(void* mpl) {
  setpriority(PRIO_PROCESS, getpid(), 30);
  static_cast<MasterPlaylist*>(mpl)->refresh_timer();
  return nullptr;
}

void* do_masterplaylist_fill_buffer(void* mpl) {
  setpriority(PRIO_PROCESS, getpid(), 30);
  static_cast<MasterPlaylist*>(mpl)->fill_buffer();
  return nullptr;
}
