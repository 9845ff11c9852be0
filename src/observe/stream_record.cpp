/*
 * Keeps per-stream and per-player counters that the stream's threads update and readers copy out
 * through view(), and feeds the shared metrics as it goes. Counters are relaxed atomics; the
 * texts, the channel flag and the player list sit under text_mutex_. A thread-local pointer, set
 * by StreamScope, names the stream the current thread works for. A log observer registered at
 * static initialisation uses that pointer to turn error lines into the stream's last error. For
 * each segment the download thread calls segment_begin, then segment_attempt once per request,
 * then segment_delivered or segment_dropped.
 */
#include "observe/stream_record.h"

#include <sys/time.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "common/log.h"
#include "observe/metrics.h"

namespace observe {

namespace {

// Set only by StreamScope and read by note_failure and current_stream; each thread has its own, so
// streams on other threads never see it.
thread_local StreamRecord* t_current = nullptr;

// Lines on standard error that tell of events rather than failures, or only
// repeat a failure just told.
const char* const kNotFailures[] = {
    "sudden speed drop",        "Chunklist: Using cached playlist", "mpl finish and cleanup!",
    "retry chunk get from ",    "get common failed - retry",        "get_stream / get common failed - retry",
    "DEBUG: ",                  "player has closed the connection",
};

// Whatever a stream's threads log as a failure becomes its last error.
void note_failure(splog::Stream s, const std::string& line) {
  // Only error-stream lines count, and only on a thread inside a StreamScope; other lines are
  // dropped.
  if (s != splog::ERR || t_current == nullptr) return;
  // rfind(prefix, 0) == 0 is true only when the line begins with the prefix.
  for (const char* prefix : kNotFailures)
    if (line.rfind(prefix, 0) == 0) return;
  t_current->error(line);
}

// The comma expression makes the observer registration run while this file's statics are
// initialised.
const bool kObserving = (splog::set_observer(&note_failure), true);

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The engine's speeds are in units of 1024 bit/s; people read bit/s.
uint64_t kbps_to_bps(uint64_t kbps) {
  // Shifting left by 10 multiplies by 1024, so anything above max >> 10 would overflow; such
  // values saturate at the maximum instead. For example, 5000 becomes 5,120,000 bit/s.
  return kbps > (std::numeric_limits<uint64_t>::max() >> 10) ? std::numeric_limits<uint64_t>::max()
                                                             : kbps << 10;
}

}  // namespace

int64_t now_unix_ms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Microseconds are truncated to whole milliseconds.
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// started_ms is wall-clock time for display, while started_ is steady time, so measured durations
// do not jump when the system clock is changed.
StreamRecord::StreamRecord(uint64_t id, std::string url, std::string player)
    : id(id),
      url(std::move(url)),
      player(std::move(player)),
      started_ms(now_unix_ms()),
      started_(std::chrono::steady_clock::now()) {}

PlayerRecord::PlayerRecord(std::string player)
    : player(std::move(player)), joined_ms(now_unix_ms()), joined_(std::chrono::steady_clock::now()) {}

void PlayerRecord::sent(uint64_t bytes) {
  if (bytes == 0) return;
  // fetch_add returns the previous total, so only the call that lifts it from 0 records first-byte
  // latency. Zero-byte calls return early and cannot claim it.
  if (sent_.fetch_add(bytes, std::memory_order_relaxed) == 0)
    metrics().first_byte_seconds.observe(seconds_since(joined_));
  metrics().player_bytes.add(bytes);
}

PlayerRecord::View PlayerRecord::view() const {
  View v;
  v.player = player;
  v.joined_ms = joined_ms;
  v.bytes_sent = sent_.load(std::memory_order_relaxed);
  v.skipped_bytes = skipped_.load(std::memory_order_relaxed);
  v.unread_bytes = unread_.load(std::memory_order_relaxed);
  return v;
}

void StreamRecord::sent(uint64_t bytes, bool metered) {
  if (bytes == 0) return;
  // The first-byte test runs before the metered check, so unmetered bytes still use up "first" and
  // a later metered call does not time the start again.
  const bool first = bytes_sent_.fetch_add(bytes, std::memory_order_relaxed) == 0;
  if (!metered) return;
  if (first) metrics().first_byte_seconds.observe(seconds_since(started_));
  metrics().player_bytes.add(bytes);
}

void StreamRecord::add_player(std::shared_ptr<PlayerRecord> p) {
  std::lock_guard<std::mutex> lock(text_mutex_);
  channel_ = true;
  players_.push_back(std::move(p));
}

uint64_t StreamRecord::players_now() const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  // channel_ is never cleared, so a channel whose players have all left reports 0, not 1.
  return channel_ ? players_.size() : 1;
}

void StreamRecord::remove_player(const std::shared_ptr<PlayerRecord>& p) {
  std::lock_guard<std::mutex> lock(text_mutex_);
  // Removes every entry equal to this pointer; a pointer not in the list changes nothing.
  players_.erase(std::remove(players_.begin(), players_.end(), p), players_.end());
}

void StreamRecord::buffered(uint64_t bytes) { buffered_bytes_.store(bytes, std::memory_order_relaxed); }
void StreamRecord::held_before_buffer(uint64_t bytes) { held_bytes_.store(bytes, std::memory_order_relaxed); }

// Must run before each segment's attempts: it resets the timer and the byte and resume tallies
// that segment_attempt and segment_delivered use.
void StreamRecord::segment_begin() {
  segment_start_ = std::chrono::steady_clock::now();
  segment_bytes_ = 0;
  segment_resumed_ = false;
}

void StreamRecord::segment_attempt(uint64_t from_byte, int64_t got, uint64_t position) {
  metrics().segment_attempts.add();
  if (from_byte > 0) {
    metrics().segment_resumes.add();
    // resumed_ counts segments with at least one resume, while the segment_resumes metric counts
    // every resumed request.
    if (!segment_resumed_) resumed_.fetch_add(1, std::memory_order_relaxed);
    segment_resumed_ = true;
  }
  // A failed attempt still brought the bytes up to where it broke off.
  const uint64_t bytes = got >= 0 ? static_cast<uint64_t>(got) : position > from_byte ? position - from_byte : 0;
  segment_bytes_ += bytes;
  metrics().upstream_segment_bytes.add(bytes);
}

void StreamRecord::segment_delivered(uint64_t speed_kbps, uint64_t bandwidth) {
  // Time since segment_begin, so it spans every attempt, including failed ones.
  const double took = seconds_since(segment_start_);
  metrics().segment_seconds.observe(took);
  metrics().segments_delivered.add();
  delivered_.fetch_add(1, std::memory_order_relaxed);
  selected_bandwidth_.store(bandwidth, std::memory_order_relaxed);
  // An empty segment has no speed worth showing.
  if (speed_kbps > 0) last_speed_bps_.store(kbps_to_bps(speed_kbps), std::memory_order_relaxed);
  // Bytes of dropped segments never reach this total; segment_begin discards them.
  delivered_bytes_.fetch_add(segment_bytes_, std::memory_order_relaxed);
  // At least a nanosecond, so that delivered bytes always show a speed.
  download_ns_.fetch_add(std::max<uint64_t>(1, static_cast<uint64_t>(took * 1e9)), std::memory_order_relaxed);
}

void StreamRecord::segment_dropped() {
  metrics().segments_dropped.add();
  dropped_.fetch_add(1, std::memory_order_relaxed);
}

void StreamRecord::reached_end() { reached_end_.store(true, std::memory_order_relaxed); }

void StreamRecord::redirected() { redirects_.fetch_add(1, std::memory_order_relaxed); }

void StreamRecord::audio_rendition(const std::string& what) {
  std::lock_guard<std::mutex> lock(text_mutex_);
  audio_rendition_ = what;
}

void StreamRecord::audio_segment(bool delivered) {
  (delivered ? audio_delivered_ : audio_lost_).fetch_add(1, std::memory_order_relaxed);
}

void StreamRecord::error(const std::string& text) {
  const int64_t now = now_unix_ms();
  // The timestamp is stored under the same lock as the text, so view() reads a matching pair.
  std::lock_guard<std::mutex> lock(text_mutex_);
  last_error_ = text;
  last_error_ms_.store(now, std::memory_order_relaxed);
}

void StreamRecord::end(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(text_mutex_);
    // The check runs under the lock, so of two racing calls only one sets the reason and time.
    // Buffer counts are zeroed so an ended stream shows nothing buffered.
    if (ended_.load(std::memory_order_relaxed)) return;
    end_reason_ = reason;
    ended_ms_.store(now_unix_ms(), std::memory_order_relaxed);
    buffered_bytes_.store(0, std::memory_order_relaxed);
    held_bytes_.store(0, std::memory_order_relaxed);
    ended_.store(true, std::memory_order_relaxed);
  }
}

StreamRecord::View StreamRecord::view() const {
  View v;
  v.id = id;
  v.url = url;
  v.player = player;
  v.started_ms = started_ms;
  v.bytes_sent = bytes_sent_.load(std::memory_order_relaxed);
  v.selected_bandwidth_bps = selected_bandwidth_.load(std::memory_order_relaxed);
  v.last_speed_bps = last_speed_bps_.load(std::memory_order_relaxed);
  const uint64_t bytes = delivered_bytes_.load(std::memory_order_relaxed);
  const uint64_t ns = download_ns_.load(std::memory_order_relaxed);
  // Bits per second of download time: 1,000,000 bytes over 2e9 ns gives 4,000,000 bit/s.
  const double avg = ns == 0 ? 0.0 : static_cast<double>(bytes) * 8.0 * 1e9 / static_cast<double>(ns);
  // Casting a double of 2^64 or more to uint64_t is undefined, so values near that limit saturate.
  v.avg_speed_bps = avg >= 1.8e19 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(avg);
  v.buffered_bytes = buffered_now();
  v.segments_delivered = delivered_.load(std::memory_order_relaxed);
  v.segments_resumed = resumed_.load(std::memory_order_relaxed);
  v.segments_dropped = dropped_.load(std::memory_order_relaxed);
  v.redirects = redirects_.load(std::memory_order_relaxed);
  v.audio_segments_delivered = audio_delivered_.load(std::memory_order_relaxed);
  v.audio_segments_lost = audio_lost_.load(std::memory_order_relaxed);
  v.reached_end = reached_end_.load(std::memory_order_relaxed);
  // Numbers above are read without the lock; only the texts, the channel flag and the players need
  // it.
  std::lock_guard<std::mutex> lock(text_mutex_);
  v.ended = ended_.load(std::memory_order_relaxed);
  v.last_error = last_error_;
  v.last_error_ms = last_error_ms_.load(std::memory_order_relaxed);
  v.end_reason = end_reason_;
  v.audio_rendition = audio_rendition_;
  v.ended_ms = ended_ms_.load(std::memory_order_relaxed);
  v.channel = channel_;
  for (const auto& p : players_) v.players.push_back(p->view());
  return v;
}

StreamRecord* current_stream() { return t_current; }

// Saving and restoring the previous pointer lets scopes nest on one thread.
StreamScope::StreamScope(StreamRecord* record) : previous_(t_current) { t_current = record; }
StreamScope::~StreamScope() { t_current = previous_; }

}  // namespace observe
