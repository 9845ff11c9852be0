#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace observe {

// Wall-clock milliseconds since 1970, for what people read.
int64_t now_unix_ms();

// One player of a shared channel: the request thread that serves it writes
// the numbers, any reader reads them.
class PlayerRecord {
 public:
  explicit PlayerRecord(std::string player);
  PlayerRecord(const PlayerRecord&) = delete;
  PlayerRecord& operator=(const PlayerRecord&) = delete;

  // Bytes written to this player; its first one times its start.
  void sent(uint64_t bytes);
  void skipped(uint64_t bytes) { skipped_.fetch_add(bytes, std::memory_order_relaxed); }
  void unread(uint64_t bytes) { unread_.store(bytes, std::memory_order_relaxed); }

  struct View {
    std::string player;
    int64_t joined_ms = 0;
    uint64_t bytes_sent = 0, skipped_bytes = 0, unread_bytes = 0;
  };
  View view() const;

  const std::string player;
  const int64_t joined_ms;

 private:
  const std::chrono::steady_clock::time_point joined_;
  std::atomic<uint64_t> sent_{0}, skipped_{0}, unread_{0};
};

// What is known of one stream. The stream's own threads write it; any reader
// (the scrape paths) reads it at any time. Numbers are single atomic words, so
// a reader never waits for a writer; only the texts share a small lock that a
// writer holds for one string copy.
//
// Threads: the request thread calls sent(), buffered() and end(); the engine's
// download thread calls buffered(), held_before_buffer() and the segment_*()
// operations (one pass at a time, each pass joined before the next starts);
// any of the stream's threads may call redirected() and error().
class StreamRecord {
 public:
  StreamRecord(uint64_t id, std::string url, std::string player);
  StreamRecord(const StreamRecord&) = delete;
  StreamRecord& operator=(const StreamRecord&) = delete;

  // Bytes written to the player; the first one also times the stream's start
  // unless a PlayerRecord meters them (a channel's first player).
  void sent(uint64_t bytes, bool metered = true);
  // Bytes in the stream's buffer, and those still on their way to it (what
  // the remux holds); buffered_bytes counts both.
  void buffered(uint64_t bytes);
  void held_before_buffer(uint64_t bytes);

  void segment_begin();
  // One upstream request for the current segment, made from `from_byte` (> 0:
  // a resume), that returned `got` body bytes (-1: failed after the body had
  // reached `position`).
  void segment_attempt(uint64_t from_byte, int64_t got, uint64_t position);
  // `speed_kbps` in the engine's unit (1024 bit/s; 0: none measured), `bandwidth`
  // of the variant in bit/s.
  void segment_delivered(uint64_t speed_kbps, uint64_t bandwidth);
  void segment_dropped();
  // The segment just delivered was the playlist's last.
  void reached_end();
  void redirected();
  // The sound comes from an audio rendition of its own (`what` names it);
  // each of its segments is then delivered or lost.
  void audio_rendition(const std::string& what);
  void audio_segment(bool delivered);
  void error(const std::string& text);
  // A shared channel: its players are listed (from the first call on).
  void add_player(std::shared_ptr<PlayerRecord> p);
  void remove_player(const std::shared_ptr<PlayerRecord>& p);
  // The stream is over; `reason` says how it ended. The first call counts.
  void end(const std::string& reason);

  // A consistent-enough copy for readers: each number is read once.
  struct View {
    uint64_t id = 0;
    std::string url, player;
    int64_t started_ms = 0;
    uint64_t bytes_sent = 0;
    uint64_t selected_bandwidth_bps = 0;
    uint64_t last_speed_bps = 0;
    uint64_t avg_speed_bps = 0;
    uint64_t buffered_bytes = 0;
    uint64_t segments_delivered = 0, segments_resumed = 0, segments_dropped = 0;
    uint64_t redirects = 0;
    std::string audio_rendition;  // empty: the sound is in the variant
    uint64_t audio_segments_delivered = 0, audio_segments_lost = 0;
    std::string last_error;
    int64_t last_error_ms = 0;  // 0: no error yet
    bool reached_end = false;
    bool ended = false;
    int64_t ended_ms = 0;
    std::string end_reason;
    bool channel = false;
    std::vector<PlayerRecord::View> players;
  };
  View view() const;

  uint64_t buffered_now() const {
    return buffered_bytes_.load(std::memory_order_relaxed) +
           held_bytes_.load(std::memory_order_relaxed);
  }
  // 1 for a single stream, the number of its players for a channel.
  uint64_t players_now() const;

  const uint64_t id;
  const std::string url;
  const std::string player;
  const int64_t started_ms;

 private:
  const std::chrono::steady_clock::time_point started_;
  std::atomic<uint64_t> bytes_sent_{0};
  std::atomic<uint64_t> selected_bandwidth_{0};
  std::atomic<uint64_t> last_speed_bps_{0};
  std::atomic<uint64_t> buffered_bytes_{0};
  std::atomic<uint64_t> held_bytes_{0};
  std::atomic<uint64_t> delivered_{0}, resumed_{0}, dropped_{0}, redirects_{0};
  std::atomic<uint64_t> audio_delivered_{0}, audio_lost_{0};
  // The average speed is delivered segment bytes over their download time.
  std::atomic<uint64_t> delivered_bytes_{0};
  std::atomic<uint64_t> download_ns_{0};
  std::atomic<int64_t> last_error_ms_{0};
  std::atomic<bool> reached_end_{false};
  std::atomic<bool> ended_{false};
  std::atomic<int64_t> ended_ms_{0};

  // Download thread only.
  std::chrono::steady_clock::time_point segment_start_{};
  uint64_t segment_bytes_ = 0;
  bool segment_resumed_ = false;

  mutable std::mutex text_mutex_;  // guards the two texts, held for a copy
  std::string last_error_;
  std::string end_reason_;
  std::string audio_rendition_;
  bool channel_ = false;
  std::vector<std::shared_ptr<PlayerRecord>> players_;
};

// The stream whose thread this is, or null: the engine's threads and the
// request thread of a stream set it, so code deep below (the upstream client,
// the log) can credit what it sees to the right stream.
StreamRecord* current_stream();

class StreamScope {
 public:
  explicit StreamScope(StreamRecord* record);
  ~StreamScope();
  StreamScope(const StreamScope&) = delete;
  StreamScope& operator=(const StreamScope&) = delete;

 private:
  StreamRecord* previous_;
};

}  // namespace observe
