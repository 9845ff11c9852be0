#pragma once
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "buffer/shared_ring.h"
#include "common/clock.h"
#include "common/stats.h"
#include "hls/hlsparser.h"
#include "observe/stream_record.h"

class CBuffer;
class Channel;

// The no-data limit of streams made from now on; the server's main sets it
// from STREAMPROXY_NO_DATA_LIMIT_S, for tests on machines too loaded to start
// a heavy stream within 15 s.
void set_default_no_data_limit_s(long seconds);
long default_no_data_limit_s();

// Waits and clocks of the stream resource; tests shorten them.
struct StreamTiming {
  // The stream ends when the whole-second clock has moved on by more than this
  // since the last byte reached the client.
  long no_data_limit_s = default_no_data_limit_s();
  std::chrono::milliseconds idle_pause{50};
#if defined(SP_MACOS)
  spclock::Fn clock = &spclock::calendar;
#else
  spclock::Fn clock = &spclock::monotonic;
#endif
  EngineTiming engine;
  // Wait of the block buffer's reader on an empty buffer.
  long buffer_empty_wait_ns = 100000000;
};

// Serves /stream: the 200 head, then the engine's bytes until the stream ends,
// the client leaves or no data comes for too long.
class ResourceStream {
 public:
  ResourceStream(std::string* url, int fd, uint64_t max_buffer_size, Stats* stats,
                 int32_t startFrom);
  void serve();

  // The copy loop of serve: drains `buffer` to the client until it is empty
  // with `finished` set, a write fails, the player has left, the buffer lost
  // data, or no data has come since `last_data` (whole seconds of timing.clock) for too long.
  // Returns how the stream ended (one of the kEnd texts).
  const char* copy_loop(CBuffer* buffer, const std::atomic<bool>& finished, time_t last_data);
  // True once the player has closed or reset its connection; never blocks.
  bool player_gone() const;
  // A player of a shared channel (resource_shared.cpp): sends the ring's bytes
  // from where `reader` stands until the channel ends, the player leaves, is
  // too slow or no data comes for too long. Returns how it ended.
  const char* player_loop(Channel* ch, SharedRing::Reader* reader, observe::PlayerRecord* player,
                          bool first);

  // Largest single write to the client.
  static constexpr size_t kMaxWrite = 131071;

  // How a stream ended, as its record shows it.
  static constexpr const char* kEndFinished = "completed";  // the playlist's end reached, all bytes sent
  static constexpr const char* kEndEngineStopped = "engine stopped";  // gave up: see the last error
  static constexpr const char* kEndPlayerLeft = "player left";
  static constexpr const char* kEndNoData = "no data for too long";
  static constexpr const char* kEndBufferFailed = "buffer allocation failed";
  static constexpr const char* kEndStartFailed = "start failed";
  static constexpr const char* kEndTooSlow = "player too slow";

  // A player moved forward this often within kSkipWindow is disconnected.
  static constexpr int kMaxSkips = 3;
  static constexpr std::chrono::seconds kSkipWindow{60};
  // Longest wait of a shared player with nothing to send.
  static constexpr std::chrono::milliseconds kSharedIdleWait{1000};

  std::string* url;
  int fd;
  uint64_t max_buffer_size;
  Stats* stats;
  int32_t startFrom;
  // Added to the stream's upstream requests (its header= parameters).
  std::vector<header> request_headers;
  // `audio`: the audio rendition asked for, by language or name; empty: the default.
  std::string audio;
  // Live requests for the same source share one channel (--share).
  bool share = false;
  // `backup`: further master playlists, for when the first source fails.
  std::vector<std::string> backup_urls;
  // `timeline=continuous`: one timeline through every boundary (MPEG-TS).
  bool continuous_timeline = continuous_by_default;
  // The server's --continuous-timestamps; set once before the listener starts.
  static bool continuous_by_default;

  StreamTiming timing;
  // The socket write; replaceable so tests can see each write.
  ssize_t (*write_fn)(int fd, const void* data, size_t len) = &::write;
  // A shared player's send of a piece and the bytes after it in the next block.
  ssize_t (*writev_fn)(int fd, const struct iovec* iov, int n) = &::writev;
  // Lets a test adjust the engine before it starts (thread spawning, say).
  void (*prepare_engine)(MasterPlaylist* mpl) = nullptr;
  // This stream's record while serve() runs; null when the copy loop runs alone.
  observe::StreamRecord* record = nullptr;

 private:
  // One engine for this player alone, the head already sent.
  void serve_alone(observe::StreamRecord* rec, std::string* end_reason, time_t last_data);
  void serve_shared(time_t last_data);
  // The end reason of a stream: finished without the playlist's end is the engine stopping.
  const char* ended_how(const char* how) const;
  // With nothing to send: how the stream ends now (player gone, no data for
  // too long since `last_data`), or null.
  const char* idle_end(time_t last_data) const;
  // Waits up to `ms` for room in the socket; false when the player is gone.
  bool wait_writable(int ms) const;
};
