#pragma once
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "buffer/cbuffer.h"
#include "buffer/shared_ring.h"
#include "hls/playlist_types.h"
#include "observe/stream_record.h"

// What makes two requests the same source: the URL and the parameters that
// change what is fetched or how it is put together. Headers compare with their
// names case-folded and in sorted order.
struct ChannelSource {
  std::string url;
  std::string audio;
  // As the engine takes them: a stream without `timeline=` and one with the
  // server's default are the same source.
  bool continuous_timeline = false;
  std::vector<std::string> backup_urls;
  std::vector<header> headers;
  std::string key() const;
};

// One engine for every player of a live source. Its first player creates and
// starts it; joiners wait for the start; the last player to leave stops it.
// The engine writes into its block buffer as for a single stream; the pump
// thread moves those bytes into the ring, marking where segments start, and
// never waits for a player.
class Channel {
 public:
  enum class State { STARTING, LIVE, PRIVATE, FAILED };

  Channel(const ChannelSource& source, uint64_t max_buffer_size, Stats* stats, int32_t start_from);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The first player's part, on its thread: starts the engine and waits until
  // the source shows whether it is live (LIVE, the pump running) or not
  // (PRIVATE: the first player alone reads `buffer`), or failed (FAILED).
  // `player_gone` ends the wait.
  // `first` is placed at the channel's first byte before any is pumped.
  State start(const std::function<bool()>& player_gone, SharedRing::Reader** first);
  // Joiners: waits up to `ns` for the start to end; the state then.
  State wait_started(long ns);
  State state() const;
  // No new player is taken: the source has ended or the channel is stopping.
  bool closed_to_joiners() const;
  // Joins the engine's threads and the pump; the record is ended with `reason`.
  void stop(const std::string& reason);

  const std::string key;
  CBuffer buffer;
  SharedRing ring;
  MasterPlaylist engine;
  std::shared_ptr<observe::StreamRecord> record;
  // Guarded by the registry's lock.
  int players = 0;
  bool leaving = false;
  // How the last player of the ring left: what the record's end says.
  std::string end_reason = "player left";
  // Whole seconds of the monotonic clock at the last byte into the ring.
  std::atomic<int64_t> last_data_s{0};
  // The pump's wait on an empty buffer and its clock; tests may shorten it.
  long pump_wait_ns = 100000000L;
  // Longest a burst of the download keeps its bytes from waiting players.
  static constexpr std::chrono::milliseconds kWakeEvery{250};

 private:
  struct Mark {
    uint64_t offset;
    uint64_t seq;
    std::shared_ptr<const std::string> init;
    bool carries_init;
  };
  void pump();
  static void* pump_entry(void* self);
  void set_state(State s);

  mutable std::mutex mutex_;
  std::condition_variable started_;
  State state_ = State::STARTING;
  std::mutex marks_mutex_;
  std::deque<Mark> marks_;
  std::atomic<bool> marking_{true};
  pthread_t pump_thread_{};
  bool pump_started_ = false;
  std::atomic<bool> stop_pump_{false};
  bool stopped_ = false;
};

// The channels playing now, by source key.
class ChannelRegistry {
 public:
  // The channel of `source` that takes players, with this player counted in;
  // a new one (with `*first` set) when there is none.
  std::shared_ptr<Channel> acquire(const ChannelSource& source, uint64_t max_buffer_size, Stats* stats,
                                   int32_t start_from, int player_fd, bool* first);
  // This player is gone, having ended as `how` (null: it never played from
  // the channel); true when it was the last one (the caller then stops the
  // channel, which no longer takes players).
  bool release(const std::shared_ptr<Channel>& ch, const char* how);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Channel>> channels_;
};

// The process-wide registry; never destroyed.
ChannelRegistry& channels();
