#pragma once
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "buffer/cbuffer.h"
#include "common/clock.h"
#include "common/stats.h"
#include "hls/iv_rule.h"
#include "hls/playlist.h"
#include "tsfix/ts_rewriter.h"
#include "upstream/cookie_jar.h"
#include "upstream/ucurl.h"

// The engine's playlists, shared by its parts (the download loop, variant
// selection, segment fetching, separate audio).

namespace observe {
class StreamRecord;
}
class SeparateAudio;

class VariantPlaylist {
 public:
  explicit VariantPlaylist(std::string url);

  bool parse_playlist(const std::string* text);
  bool refresh();
  // Follows another URL for the same segments (a fresh token, a redundant copy).
  void move_to(std::string new_url);

  std::string url;
  // Added to the playlist's requests (the stream's header= parameters).
  std::vector<header> request_headers;
  std::shared_ptr<CookieJar> cookies;  // the stream's
  uint32_t target_duration = 1;
  std::deque<Chunk> chunks;
  // What relative segment and key URIs are resolved against: where the last
  // fetch of `url` ended up after redirects; `url` itself when empty.
  std::string base_url;
  // The media sequence and the last segment's number of the last parse that
  // found segments. When a parse finds either lower, the upstream has started
  // its numbering afresh (`renumbered`); the download pass takes that into account.
  bool numbered = false;
  uint64_t media_sequence = 0;
  uint64_t top_seq = 0;
  bool renumbered = false;
  // Asked by the refresh's client: a refresh gives up soon after it says true.
  std::function<bool()> stop_requested;
  // Where a parse that found segments tells whether the source is live.
  std::atomic<int>* kind = nullptr;
  // `url` has answered 2xx; after that a refusal (expiry_statuses) is final
  // and is kept in `refused`, 0 for any other failure.
  bool answered = false;
  int refused = 0;
};

// Answers that tell a URL that worked before has expired (signed URLs): a
// fresh master playlist hands out new ones.
const std::vector<int>& expiry_statuses();

// What the variant playlists say of the source so far.
enum SourceKind : int { SOURCE_UNKNOWN = 0, SOURCE_LIVE = 1, SOURCE_ENDED = 2 };

// The last deliveries of a track (sequence number, URL).
using RecentDeliveries = std::deque<std::pair<uint64_t, std::string>>;
// After a reload found the numbering lower (`renumbered`): whether the
// packager has started afresh, rather than a lagging server handing out a
// stale copy, which still names some of the `recent` deliveries.
bool numbering_restarted(const std::deque<Chunk>& chunks, const RecentDeliveries& recent);

// Sleeps of the engine; tests shorten them.
struct EngineTiming {
  std::chrono::milliseconds tick{1000};         // one step of the refresh countdown
  std::chrono::milliseconds retry_pause{1000};  // between attempts of one segment
  spclock::Fn clock = &spclock::monotonic;      // spaces master reloads
};

// Starts a thread; the result is pthread_create's. Replaceable so that a
// refused thread can be tested.
using ThreadSpawn = int (*)(pthread_t* thread, void* (*entry)(void*), void* arg);
int spawn_pthread(pthread_t* thread, void* (*entry)(void*), void* arg);

// `boundary_high` of the top variant. A clamped (infinite) speed lies above
// it once shifted to kbit/s, yet no speed is too fast for the top variant.
constexpr uint64_t kNoUpperBoundary = UINT64_MAX;

class MasterPlaylist {
 public:
  MasterPlaylist(std::string url, CBuffer* buffer, uint64_t max_buffer_size, Stats* stats,
                 int32_t startFrom);
  ~MasterPlaylist();
  MasterPlaylist(const MasterPlaylist&) = delete;
  MasterPlaylist& operator=(const MasterPlaylist&) = delete;

  bool parse_playlist(const std::string* text);
  bool start_refreshing();
  bool refresh();
  void refresh_timer();
  bool select_variant();
  // The average (kbit/s) has reached the upper boundary; the top variant has none.
  bool above_boundary_high(uint64_t avg) const {
    return boundary_high != kNoUpperBoundary && avg >= (boundary_high >> 10);
  }
  bool refresh_variant();
  bool fill_buffer();
  void finish();
  // Body of an engine thread: whatever it throws ends the stream with a line.
  void run_thread(const char* name, void (*body)(MasterPlaylist*)) noexcept;

  std::string url;
  // Further master playlists (backup=), taken in order when every copy of
  // the variant has failed.
  std::vector<std::string> backup_urls;
  // Added to every upstream request of this stream (its header= parameters);
  // set before start_refreshing.
  std::vector<header> request_headers;
  // The stream's cookies, handed to every client of the stream; a reload of
  // the master keeps them.
  std::shared_ptr<CookieJar> cookies;
  // What relative variant URLs are resolved against, as in VariantPlaylist.
  std::string base_url;
  std::vector<PlaylistVariantDef> variants;
  std::vector<MediaRendition> renditions;
  // The audio rendition the player asked for (`audio=`: a language or a
  // name); empty: the group's default.
  std::string wanted_audio;
  // Set when the sound comes from a rendition of its own: both tracks are
  // followed and remuxed into one stream.
  std::unique_ptr<SeparateAudio> separate_audio;
  CBuffer* buffer;  // not owned
  pthread_t fill_thread{};
  bool fill_thread_started = false;
  pthread_t refresh_thread{};
  bool refresh_thread_started = false;
  uint64_t max_buffer_size;
  uint64_t last_seq = 0;
  bool delivered_any = false;  // last_seq names a delivered segment
  // The last deliveries (sequence number, URL): what tells a restarted
  // numbering from a stale playlist, which lags a reload or two behind and so
  // still names some of them. Few, because a packager restarted soon may
  // reuse the names of its first segments.
  static constexpr size_t kRecentDelivered = 3;
  RecentDeliveries recent;
  std::atomic<bool> running{false};
  UCurl curl;
  std::atomic<int32_t> refresh_countdown{0};
  uint32_t failed_chunks = 0;
  uint32_t empty_reloads = 0;
  int32_t startFrom;
  Stats* stats;  // not owned
  uint64_t boundary_low = 0;
  uint64_t boundary_high = 0;
  std::string key;
  std::string key_url;
  // How segments without IV are decrypted; decided by the first one that can tell.
  IvRule iv_rule = IvRule::UNDECIDED;
  // The init section last written to the stream; none when its url is empty.
  InitSection current_map;
  // Its bytes, kept only for `segment_starts`.
  std::shared_ptr<const std::string> current_init;
  // Largest init section taken: they are a few KiB, and are held in memory whole.
  static constexpr uint64_t kMaxInitSection = 4u << 20;
  PlaylistVariantDef* selected_variant = nullptr;
  std::unique_ptr<VariantPlaylist> variant_playlist;
  std::atomic<bool> should_finish{false};
  // Asked while start_refreshing fetches the master playlist, on the thread
  // that called it only: true once nobody waits for the stream any more.
  std::function<bool()> player_left;

  // SOURCE_LIVE while the followed playlist has no end, SOURCE_ENDED once it has.
  std::atomic<int> source_kind{SOURCE_UNKNOWN};
  // Told on the thread that writes the buffer (the download's; the remux's
  // for a stream of two tracks, where a segment is a video segment and its
  // first bytes are the PAT and PMT written for it), before the first byte of
  // each segment enters the buffer, the init section in force for it (null: none) unless the
  // segment's own bytes begin with a new one (`carries_init`). Empty: nobody asks.
  std::function<void(uint64_t seq, std::shared_ptr<const std::string> init, bool carries_init)>
      segment_starts;
  // Whether `segment_starts` is still read; empty: while it is set. A
  // stream of two tracks asks its remux for such starts only meanwhile.
  std::function<bool()> segment_starts_wanted;
  // What the down-switch rule counts as buffered; empty: the buffer's bytes.
  std::function<uint64_t()> buffered_for_switch;
  // The download keeps the record's buffered_bytes current, also while the
  // player does not read; off where the owner counts what it holds (a
  // channel's ring).
  std::atomic<bool> reports_buffered{true};
  // The recovery ladder (recovery.cpp). Which source plays: 0 `url`, i
  // backup_urls[i - 1].
  size_t source = 0;
  // URLs that answered 2xx lately, newest last: a refusal of one of them, or
  // of a URL with the same query (where signed URLs carry their token), is
  // taken for an expiry.
  static constexpr size_t kAnsweredKept = 32;
  std::deque<std::string> answered;
  // When the master was last fetched again (ms of timing.clock); -1 never.
  int64_t last_reload_ms = -1;
  // The expiry that failed the last segment attempt (its status), else 0.
  int refused = 0;
  // MPEG-TS output: one timeline from boundary to boundary (the stream's
  // `timeline=continuous`), not only announced jumps. Set before start_refreshing.
  bool continuous_timeline = false;
  // The next segment starts a new run of the source (a failover, a master
  // reload); the download pass adds what it sees itself. Called between
  // passes (the timer's side while `running` is clear) or by the pass itself.
  // `why` names it in the log where it is the strongest reason.
  void mark_boundary(tsfix::Boundary b, const char* why = nullptr);

  EngineTiming timing;
  ThreadSpawn spawn = &spawn_pthread;
  // What the engine's threads report to about this stream; null: nothing.
  observe::StreamRecord* record = nullptr;

 private:
  // Sets should_finish and joins the threads that were started.
  void stop_threads();
  bool start_fill_thread();
  // Fetches the key named `url` unless it is the one held; "" for none.
  bool update_key(const std::string& url) { return update_key(url, &key, &key_url); }
  bool update_key(const std::string& url, std::string* key, std::string* key_url);
  // After a delivered segment of the variant: the speed statistics; true on
  // a sudden drop, which ends the pass.
  bool take_speed(int64_t got, double speed, uint64_t bandwidth);
  void chunk_failed();
  // The average has left the variant's boundaries: the pass ends.
  bool out_of_boundaries();
  // End of a pass: counts one without a new segment.
  void count_pass(bool active, uint32_t td);
  // The separate audio rendition (separate_audio.cpp): chosen once the
  // variant is, refreshed beside it, kept over a switch, and the pass that
  // downloads both tracks in presentation order.
  void setup_separate_audio();
  void refresh_separate_audio();
  void follow_audio_rendition();
  bool fill_two_tracks();
  bool align_tracks();
  bool fetch_init(const Chunk& c, bool video);
  // A media playlist of this stream: its headers, and it stops with the stream.
  std::unique_ptr<VariantPlaylist> new_media_playlist(const std::string& url);
  // The stream holds `limit` bytes (its buffer and what the remux holds),
  // so the download of `track` waits; keeps the stream's figures current.
  bool two_tracks_full(int track, uint64_t limit);
  int64_t fetch_track_chunk(const Chunk& c, bool video, CBuffer* into, double* speed);
  std::string chunk_iv(const Chunk& c) const;
  // Decides `iv_rule` from the start of segment `seq` decrypted with the zero
  // IV, and mends that start when the other rule holds.
  void judge_iv(uint64_t seq, std::string* plain);
  // Writes the init section unless it is the one in force.
  bool write_init_section(const InitSection& m);
  // One attempt at a segment; `from_byte` is moved on for the next one.
  int64_t fetch_chunk(const Chunk& c, uint64_t* from_byte, double& speed);
  // Every attempt at a segment, with a master reload when its URL expired.
  int64_t download_chunk(Chunk* c, uint64_t* from_byte, double& speed);
  // The recovery ladder (recovery.cpp).
  void remember_answered(const std::string& url);
  bool answered_before(const std::string& url) const;
  // Before a fetch of `url`: an expiry ends it at the first answer.
  void expect_expiry(UCurl* c, const std::string& url) const;
  // After a failed fetch of `url`: notes an expiry in `refused`.
  void note_failure(const UCurl& c, const std::string& url);
  // Fetches the playing source's master again after an expiry (`status`) and
  // follows the same variant and rendition under their new URLs.
  bool reload_master(int status);
  // The variants that are copies of the selected one (itself included), in list order.
  std::vector<PlaylistVariantDef*> redundant_copies();
  // The next copy of the variant, after `tried` of them failed; then the next
  // source. False when neither is left.
  bool fail_over(size_t* tried);
  bool switch_copy();
  bool switch_source();
  // Takes the variant (and rendition) of the master `parsed` that matches the
  // one playing, or the nearest; false when it lists none.
  bool take_master(ParsedMasterPlaylist* parsed, const std::string& base, bool same_only);
  bool fetch_master(const std::string& from, ParsedMasterPlaylist* parsed, std::string* base);
  // The media playlists of what plays (the variant's, the rendition's), fetched again.
  bool refresh_playing();
  const std::string& source_url() const { return source == 0 ? url : backup_urls[source - 1]; }
  // Puts `c` as the playlist `p` now names it (same sequence number) and
  // drops the entries up to it; false when its window no longer holds it.
  bool retake(Chunk* c, VariantPlaylist* p);
  uint64_t next_sequence() const;
  void nap(std::chrono::milliseconds d);
  bool end_pass();
  void delivered(const Chunk& c);
  void mark_segment(const Chunk& c);
  // Tells the rewriter of segment boundaries that a segment starts, and why
  // it may not follow the one before; and that it is over (`got` false: lost).
  void begin_ts_segment(const Chunk& c);
  void end_ts_segment(bool got);
  // The segment begun is fetched from another source (a failover) before any
  // of its bytes came: the boundary marked meanwhile is its own, not the next one's.
  void refetch_ts_segment(const Chunk& c);
  void log_new_run(uint64_t seq, tsfix::Boundary b) const;

  // Rewrites segment joins in the bytes before they enter `buffer`.
  std::unique_ptr<tsfix::TsRewriter> ts_fix;
  tsfix::Boundary pending_boundary = tsfix::Boundary::NONE;
  const char* pending_why = nullptr;  // what made pending_boundary, when the pass did not see it itself
  double pending_skipped = 0;      // seconds lost right before the next segment
  std::string last_variant_url;    // the variant of the last delivered segment
};
