#include "hls/hlsparser.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/platform.h"
#include "hls/rendition.h"
#include "hls/separate_audio.h"
#include "observe/stream_record.h"

int spawn_pthread(pthread_t* thread, void* (*entry)(void*), void* arg) {
  return pthread_create(thread, nullptr, entry, arg);
}

VariantPlaylist::VariantPlaylist(std::string url) : url(std::move(url)) {}

bool VariantPlaylist::parse_playlist(const std::string* text) {
  ParsedMediaPlaylist parsed;
  const bool ok = parse_media_playlist(*text, base_url.empty() ? url : base_url, &parsed);
  if (parsed.has_target_duration) target_duration = parsed.target_duration;
  if (!parsed.undecryptable.empty()) {
    // Passing such segments on would hand the player ciphertext as media.
    LOG_ERR("cannot decrypt " << parsed.undecryptable << " segments - variant unplayable");
    chunks.clear();
    return false;
  }
  chunks = std::move(parsed.chunks);
  if (!chunks.empty()) {
    // A playlist never loses segments at its end: one that does, or whose
    // window starts lower, is numbered anew (or is a stale copy).
    renumbered = numbered && (parsed.media_sequence < media_sequence || chunks.back().seq < top_seq);
    numbered = true;
    media_sequence = parsed.media_sequence;
    top_seq = chunks.back().seq;
    if (kind) kind->store(chunks.back().last ? SOURCE_ENDED : SOURCE_LIVE);
  }
  return ok;
}

bool VariantPlaylist::refresh() {
  LOG_OUT("Chunklist: refresh variant");
  UCurl c;
  c.stop_requested = stop_requested;
  c.request_headers = request_headers;
  c.cookies = cookies;
  if (answered) c.final_statuses = expiry_statuses();
  refused = 0;
  std::string body;
  if (!c.get(url, &body)) {
    const std::vector<int>& e = expiry_statuses();
    if (answered && std::find(e.begin(), e.end(), c.failed_status) != e.end())
      refused = c.failed_status;
    return false;
  }
  answered = true;
  base_url = c.effective_url;
  parse_playlist(&body);
  return !chunks.empty();
}

void VariantPlaylist::move_to(std::string new_url) {
  url = std::move(new_url);
  base_url.clear();
  answered = false;
  refused = 0;
}

MasterPlaylist::MasterPlaylist(std::string url, CBuffer* buffer, uint64_t max_buffer_size,
                               Stats* stats, int32_t startFrom)
    : url(std::move(url)),
      buffer(buffer),
      max_buffer_size(max_buffer_size),
      startFrom(startFrom),
      stats(stats) {
  cookies = std::make_shared<CookieJar>();
  curl.cookies = cookies;
  curl.stop_requested = [this] { return should_finish.load(); };
  // Between segments the bound pauses downloading; within a segment it takes
  // one block more, so a segment that fits in the slack ends as it always
  // did, and one that never ends holds at most the bound, a block and a read.
  curl.buffer_limit = max_buffer_size > UINT64_MAX - BLOCK_SIZE ? UINT64_MAX
                                                                : max_buffer_size + BLOCK_SIZE;
  // The figures follow the download, also while the player does not read.
  curl.hold_reading = [this] {
    if (record && reports_buffered.load()) record->buffered(this->buffer->size.load());
    return false;
  };
}

std::unique_ptr<VariantPlaylist> MasterPlaylist::new_media_playlist(const std::string& url) {
  std::unique_ptr<VariantPlaylist> p(new VariantPlaylist(url));
  p->stop_requested = [this] { return should_finish.load(); };
  p->request_headers = request_headers;
  p->cookies = cookies;
  return p;
}

// Every way out of the stream resource ends here, so no thread outlives the
// object and the buffer it writes to.
MasterPlaylist::~MasterPlaylist() {
  stop_threads();
  if (ts_fix) buffer->filter = nullptr;
}

bool MasterPlaylist::parse_playlist(const std::string* text) {
  ParsedMasterPlaylist parsed;
  const bool ok = parse_master_playlist(*text, base_url.empty() ? url : base_url, &parsed);
  variants = std::move(parsed.variants);
  renditions = std::move(parsed.media);
  if (parsed.media_playlist) {
    LOG_OUT("media playlist given - one variant of unknown bandwidth");
    PlaylistVariantDef v;
    v.url = url;
    variants.push_back(std::move(v));
  }
  return ok;
}

bool MasterPlaylist::start_refreshing() {
  LOG_OUT("start_refreshing");
  curl.request_headers = request_headers;  // before any thread uses the client
  curl.cookies = cookies;
  if (!refresh()) return false;
  last_seq = 0;
  delivered_any = false;
  recent.clear();
  iv_rule = IvRule::UNDECIDED;
  current_map = InitSection();
  current_init.reset();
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
  c.stop_requested = [this] { return should_finish.load() || (player_left && player_left()); };
  c.request_headers = request_headers;
  c.cookies = cookies;
  std::string body;
  if (!c.get(url, &body)) {
    LOG_OUT("failed to get master playlist");
    return false;
  }
  LOG_OUT("got master playlist");
  base_url = c.effective_url;
  parse_playlist(&body);
  for (const MediaRendition& m : renditions) {
    if (m.type != "AUDIO" || m.url.empty()) continue;
    const size_t n = drop_sound_only_variants(&variants);
    if (n > 0) LOG_OUT("leaving out " << n << " variants of sound only");
    break;
  }
  selected_variant = nullptr;
  boundary_low = 0;
  boundary_high = 0;
  if (!select_variant()) return false;
  setup_separate_audio();
  return true;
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
      LOG_OUT_TRACE("not yet refresh time: " << countdown);
      --refresh_countdown;
      nap(timing.tick);
      continue;
    }
    if (running.load(std::memory_order_acquire)) {
      LOG_OUT_TRACE("refresh will not be done at this time - still running");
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
    // Before another variant: a copy of this one, then another source.
    if (!switch_copy()) switch_source();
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
  refresh_separate_audio();
  if (variant_playlist && variant_playlist->chunks.size() > 4) {
    LOG_ERR("Chunklist: Using cached playlist (still got " << variant_playlist->chunks.size()
                                                           << " chunks in advance)");
    return start_fill_thread();
  }
  if (variant_playlist && variant_playlist->refresh()) {
    remember_answered(variant_playlist->url);
    return start_fill_thread();
  }
  if (variant_playlist && variant_playlist->refused != 0 &&
      reload_master(variant_playlist->refused))
    return start_fill_thread();
  running.store(false, std::memory_order_release);
  LOG_ERR("Unable to refresh variant of playlist");
  return false;
}

void MasterPlaylist::finish() {
#if !defined(SP_MACOS)
  LOG_OUT("MasterPlaylist::finish");
#endif
  stop_threads();
}

void MasterPlaylist::stop_threads() {
  should_finish = true;
  if (refresh_thread_started) {
    pthread_join(refresh_thread, nullptr);
    refresh_thread_started = false;
  }
  if (fill_thread_started) {
    pthread_join(fill_thread, nullptr);
    fill_thread_started = false;
  }
  // Its threads write into the stream's buffer, which goes once this returns.
  if (separate_audio) separate_audio->remux.stop();
}

void MasterPlaylist::run_thread(const char* name, void (*body)(MasterPlaylist*)) noexcept {
  platform::lower_thread_priority(30);
  observe::StreamScope scope(record);
  const char* why = nullptr;
  try {
    body(this);
    return;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown exception";
  }
  // What escaped ends this stream, never the process; the flags come first
  // because the line itself may fail when memory is exhausted.
  should_finish = true;
  running.store(false, std::memory_order_release);
  try {
    LOG_ERR(name << " thread failed: " << why << " - should_finish");
  } catch (...) {
  }
}

void* do_refresh_timer(void* mpl) {
  static_cast<MasterPlaylist*>(mpl)->run_thread(
      "refresh", [](MasterPlaylist* m) { m->refresh_timer(); });
  return nullptr;
}

void* do_masterplaylist_fill_buffer(void* mpl) {
  static_cast<MasterPlaylist*>(mpl)->run_thread(
      "download", [](MasterPlaylist* m) { m->fill_buffer(); });
  return nullptr;
}
