// Streams whose sound is an audio rendition of its own: the rendition's
// playlist is followed beside the variant's, both tracks are downloaded in
// presentation order and the remux writes one MPEG-TS stream of both.
#include "hls/separate_audio.h"

#include <algorithm>

#include "common/log.h"
#include "hls/hlsparser.h"
#include "hls/rendition.h"
#include "observe/stream_record.h"

namespace {

// Two segment starts this close count as together.
constexpr double kSameTime = 0.001;
// Consecutive failed refreshes of the rendition's playlist after which the
// picture goes on alone.
constexpr uint32_t kAudioRefreshFailures = 6;

std::string describe(const MediaRendition& r) {
  std::string d = "\"" + r.name + "\"";
  if (!r.language.empty()) d += " (" + r.language + ")";
  return d;
}

double total_duration(const std::deque<Chunk>& q) {
  double t = 0;
  for (const Chunk& c : q) t += c.duration;
  return t;
}

// Reading past a track's playlist that went back to lower numbers: a
// restarted packager begins a new numbering (and timeline) of that track.
void take_renumbering(VariantPlaylist* p, TrackCursor* t, const char* track) {
  if (!p->renumbered) return;
  p->renumbered = false;
  if (!t->delivered_any || !numbering_restarted(p->chunks, t->recent)) return;
  LOG_OUT(track << " media sequence went back to " << p->media_sequence
                << " - taking it as a new numbering");
  t->delivered_any = false;
  t->last_seq = 0;
  t->recent.clear();
  t->restarted = true;
  // A new run may bring a new init section under the same name.
  t->map = InitSection();
  t->init.reset();
}

uint64_t with_block(uint64_t n) { return n > UINT64_MAX - BLOCK_SIZE ? UINT64_MAX : n + BLOCK_SIZE; }

}  // namespace

void TrackCursor::passed(const Chunk& c) {
  last_seq = c.seq;
  delivered_any = true;
  recent.emplace_back(c.seq, c.url);
  if (recent.size() > MasterPlaylist::kRecentDelivered) recent.pop_front();
}

void MasterPlaylist::setup_separate_audio() {
  if (!selected_variant || selected_variant->audio.empty()) return;
  bool matched = false;
  const MediaRendition* r =
      choose_audio_rendition(renditions, selected_variant->audio, wanted_audio, &matched);
  if (!r) return;
  if (!matched)
    LOG_ERR("no audio rendition matches \"" << wanted_audio << "\" - playing " << describe(*r));
  if (r->url.empty()) return;  // the sound is in the variant's own segments
  // Held until the remux has its own use of the libraries.
  libav::Use media;
  if (!media.loaded()) {
    LOG_ERR("audio rendition " << describe(*r)
                               << " needs the media libraries - playing the variant alone: "
                               << media.error());
    return;
  }
  // Packets of a track that runs ahead go out unpaired after these many
  // bytes, and a track's first segment is read ahead by no more: fewer than
  // the bound on the stream, which would otherwise hold the download back
  // with nothing for the player.
  RemuxOptions options;
  options.hold_bytes = std::min<uint64_t>(options.hold_bytes, max_buffer_size / 2);
  options.probe_bytes = static_cast<int64_t>(
      std::min<uint64_t>(static_cast<uint64_t>(options.probe_bytes), max_buffer_size / 2));
  std::unique_ptr<SeparateAudio> a(new SeparateAudio(*r, buffer, options));
  a->playlist = new_media_playlist(r->url);
  if (segment_starts) {
    // The remux writes the stream, so it knows where a segment's bytes begin.
    a->remux.segment_marks_wanted = [this] { return !segment_starts_wanted || segment_starts_wanted(); };
    a->remux.segment_marks = [this](uint64_t seq) { segment_starts(seq, nullptr, false); };
  }
  a->curl.request_headers = request_headers;
  a->curl.cookies = cookies;
  a->curl.stop_requested = [this] { return should_finish.load(); };
  // This first fetch runs while the player waits for the stream's start.
  a->playlist->stop_requested = [this] {
    return should_finish.load() || (player_left && player_left());
  };
  const bool listed = a->playlist->refresh();
  a->playlist->stop_requested = [this] { return should_finish.load(); };
  if (!listed) {
    LOG_ERR("audio rendition " << describe(*r) << " unavailable - playing the variant alone: "
                               << r->url);
    return;
  }
  if (!a->remux.start()) return;
  LOG_OUT("audio rendition " << describe(*r) << " from " << r->url << " - remuxing");
  if (record) record->audio_rendition(describe(*r) + " " + r->url);
  separate_audio = std::move(a);
  // Within a segment the stream takes one block more than between them, as
  // a stream of one track does.
  const uint64_t limit = with_block(max_buffer_size);
  for (int track = 0; track < kRemuxTracks; ++track) {
    UCurl& client = track == static_cast<int>(RemuxTrack::video) ? curl : separate_audio->curl;
    client.hold_reading = [this, track, limit] {
      // A remux that has failed takes no more bytes: the stream ends.
      if (separate_audio->remux.failed()) should_finish = true;
      return two_tracks_full(track, limit);
    };
  }
}

void MasterPlaylist::follow_audio_rendition() {
  if (!separate_audio || !selected_variant || selected_variant->audio.empty()) return;
  SeparateAudio& a = *separate_audio;
  const MediaRendition* r = same_audio_rendition(renditions, selected_variant->audio, a.rendition);
  if (!r || r->url.empty() || r->url == a.playlist->url) return;
  LOG_OUT("audio rendition " << describe(*r) << " of the new variant from " << r->url);
  a.rendition = *r;
  if (record) record->audio_rendition(describe(*r) + " " + r->url);
  a.playlist = new_media_playlist(r->url);
}

void MasterPlaylist::refresh_separate_audio() {
  if (!separate_audio) return;
  SeparateAudio& a = *separate_audio;
  if (a.audio.ended || a.playlist->chunks.size() > 4) return;
  if (a.playlist->refresh()) {
    remember_answered(a.playlist->url);
    a.failed_refreshes = 0;
    return;
  }
  if (a.playlist->refused != 0 && reload_master(a.playlist->refused)) return;
  if (++a.failed_refreshes < kAudioRefreshFailures) return;
  LOG_ERR("audio rendition " << describe(a.rendition) << " lost - the picture goes on alone");
  a.audio.ended = true;
  a.remux.end_track(RemuxTrack::audio);
}

// The first pass chooses where both tracks begin: a VOD from the start, a
// live stream at the live edge of both (their playlists end together);
// `startFrom` skips segments of the video as in a stream of one track, and
// the sound begins with the segment under the first picture.
bool MasterPlaylist::align_tracks() {
  SeparateAudio& a = *separate_audio;
  std::deque<Chunk>& vq = variant_playlist->chunks;
  std::deque<Chunk>& aq = a.playlist->chunks;
  if (vq.empty() || aq.empty()) return false;
  LOG_OUT("start from: " << startFrom);
  int64_t skip = startFrom;
  if (skip < 0) skip += static_cast<int64_t>(vq.size());
  startFrom = 0;
  const bool ended = vq.back().last;
  double vstart = 0;
  for (int64_t i = 0; i < skip && !vq.empty(); ++i) {
    LOG_OUT("skipping chunk from " << vq.front().url << " as required by startFrom");
    vstart += vq.front().duration;
    a.video.passed(vq.front());
    vq.pop_front();
  }
  double at = ended ? 0 : vstart + total_duration(vq) - total_duration(aq);
  while (!aq.empty() && at + aq.front().duration <= vstart + kSameTime) {
    at += aq.front().duration;
    a.audio.passed(aq.front());
    aq.pop_front();
  }
  a.video.next_time = vstart;
  a.audio.next_time = at;
  a.aligned = true;
  return true;
}

// The init section of `c` into its track's cursor, fetched when it changes.
bool MasterPlaylist::fetch_init(const Chunk& c, bool video) {
  TrackCursor& t = video ? separate_audio->video : separate_audio->audio;
  if (c.map.url.empty()) {
    t.map = InitSection();
    t.init.reset();
    return true;
  }
  if (t.init && c.map.same_bytes(t.map)) return true;
  t.map = InitSection();
  t.init.reset();
  if (c.map.has_range || !c.map.key_url.empty()) {
    LOG_ERR("init section by byte range or encrypted is not supported: " << c.map.url);
    return false;
  }
  LOG_OUT("getting init section from " << c.map.url);
  UCurl uc;
  uc.request_headers = request_headers;
  uc.cookies = cookies;
  uc.stop_requested = [this] { return should_finish.load(); };
  std::string bytes;
  if (!uc.get(c.map.url, &bytes, kMaxInitSection) || bytes.empty()) {
    LOG_ERR("init section get from " << c.map.url << " FAILED");
    return false;
  }
  t.map = c.map;
  t.init = std::make_shared<const std::string>(std::move(bytes));
  return true;
}

// One segment of a track into the remux: up to four attempts, each resuming
// where the last broke off.
int64_t MasterPlaylist::fetch_track_chunk(const Chunk& chunk, bool video, CBuffer* into,
                                          double* speed) {
  TrackCursor& t = video ? separate_audio->video : separate_audio->audio;
  UCurl& client = video ? curl : separate_audio->curl;
  Chunk c = chunk;
  const ByteWindow w = chunk_window(c);
  uint64_t from = w.first;
  for (int attempt = 1;; ++attempt) {
    LOG_OUT("getting chunk from " << c.url);
    const uint64_t asked = from;
    int64_t got = -1;
    refused = 0;
    if (update_key(c.key_url, &t.key, &t.key_url)) {
      // Without an IV of its own a segment's IV is its media sequence
      // number, unless this upstream has shown it uses zeros.
      std::string iv = c.iv;
      if (iv.empty() && !t.key.empty() && iv_rule != IvRule::ZERO) iv = sequence_iv(c.seq);
      expect_expiry(&client, c.url);
      got = client.get_stream(c.url, into, false, *speed, t.key, &should_finish, from, iv, w);
      if (got != -1 || client.body_position > from) remember_answered(c.url);
      if (got == -1) {
        note_failure(client, c.url);
        from = std::max<uint64_t>(client.body_position, w.first);
      }
    }
    if (video && record) record->segment_attempt(asked, got, client.body_position);
    if (got != -1 || into->alloc_failed.load()) return got;
    LOG_ERR("chunk get from " << c.url << " FAILED");
    // An expired URL is not asked again; after the reload the rendition's
    // playlist may be another object.
    if (refused != 0 && !should_finish.load() && reload_master(refused) &&
        retake(&c, video ? variant_playlist.get() : separate_audio->playlist.get())) {
      --attempt;
      continue;
    }
    if (attempt == 4 || should_finish.load()) return -1;
    nap(timing.retry_pause);
    LOG_ERR("retry chunk get from " << c.url << " starting from byte " << from);
  }
}

bool MasterPlaylist::two_tracks_full(int track, uint64_t limit) {
  const Remux& remux = separate_audio->remux;
  const uint64_t out = buffer->size.load();
  const uint64_t held = remux.held_bytes();
  if (record) {
    if (reports_buffered.load()) record->buffered(out);
    record->held_before_buffer(held);
  }
  if (out + held < limit) return false;
  // The pause falls on the track that is ahead. When nothing held can go
  // out before this track's next packet, it waits only while the player
  // has half the bound to read (it must go on before the player runs dry),
  // or while its thread still has a block to read: that thread is not
  // starved, and a lagging one (a busy machine) must not let bytes pile up.
  const RemuxTrack t = static_cast<RemuxTrack>(track);
  return !remux.waits_for(t) || out >= limit / 2 || remux.unread_bytes(t) >= BLOCK_SIZE;
}

bool MasterPlaylist::fill_two_tracks() {
  SeparateAudio& a = *separate_audio;
  std::deque<Chunk>& vq = variant_playlist->chunks;
  const uint32_t td = variant_playlist->target_duration;
  const uint64_t bandwidth = selected_variant->bandwidth;
  LOG_OUT("fill buffer for" << bandwidth << " with audio rendition " << describe(a.rendition));
  const double first_countdown = td * 0.65;
  refresh_countdown =
      first_countdown >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(first_countdown);
  if (!a.aligned && !align_tracks()) {
    count_pass(false, td);
    return end_pass();
  }
  take_renumbering(variant_playlist.get(), &a.video, "video");
  take_renumbering(a.playlist.get(), &a.audio, "audio");

  bool active = false;
  while (!should_finish.load()) {
    if (!a.remux.accepts(RemuxTrack::audio)) a.audio.ended = true;
    std::deque<Chunk>& aq = a.playlist->chunks;
    for (auto* q : {&vq, &aq}) {
      const TrackCursor& t = q == &vq ? a.video : a.audio;
      while (!q->empty() && t.delivered_any && q->front().seq <= t.last_seq) q->pop_front();
    }
    if (a.video.ended && a.audio.ended) {
      // Everything is handed over: once written out, the stream is complete.
      a.remux.finish();
#if !defined(SP_MACOS)
      LOG_OUT("last chunk - setting should_finish");
#endif
      should_finish = true;
      if (record) record->reached_end();
      break;
    }
    // The sound first when both start together: it is small, and the picture
    // it waits for follows at once.
    const bool video =
        a.audio.ended || (!a.video.ended && a.video.next_time + kSameTime < a.audio.next_time);
    std::deque<Chunk>& q = video ? vq : aq;
    TrackCursor& t = video ? a.video : a.audio;
    if (q.empty()) break;  // wait for the next refresh, not running ahead
    const RemuxTrack track = video ? RemuxTrack::video : RemuxTrack::audio;
    if (two_tracks_full(static_cast<int>(track), max_buffer_size)) {
      LOG_OUT("buffer is full - not downloading more chunks ...");
      empty_reloads = 0;
      return end_pass();
    }
    const Chunk c = q.front();
    q.pop_front();
    double speed = 0;
    int64_t got = -1;
    if (c.gap) {
      LOG_OUT("skipping gap chunk (seq " << c.seq << ") " << c.url);
    } else if (fetch_init(c, video)) {
      SegmentStart start;
      start.discontinuity = c.discontinuity || t.restarted;
      t.restarted = false;
      start.init = t.init;
      start.seq = c.seq;
      if (video && record) record->segment_begin();
      CBuffer* in = a.remux.begin_segment(track, start);
      got = fetch_track_chunk(c, video, in, &speed);
      a.remux.end_segment(track, got != -1);
    }
    t.next_time += c.duration;
    t.passed(c);
    if (c.last) {
      t.ended = true;
      a.remux.end_track(track);
    }
    active = true;
    if (a.remux.failed()) {
      LOG_ERR("remux failed - should_finish");
      should_finish = true;
      break;
    }
    if (!video) {
      const bool lost = got == -1 && !c.gap && !should_finish.load();
      if (lost) LOG_ERR("audio chunk lost - a gap of " << c.duration << " s in the sound: " << c.url);
      if (record && (got != -1 || lost)) record->audio_segment(got != -1);
      continue;
    }
    if (got != -1) {
      failed_chunks = 0;
      LOG_OUT("got chunk (seq " << c.seq << ") from " << c.url << " with size " << got
                                << ", speed " << speed << " kbps");
      if (take_speed(got, speed, bandwidth)) return end_pass();
    } else if (!c.gap) {
      chunk_failed();
    }
    if (out_of_boundaries()) return end_pass();
  }
  count_pass(active, td);
  return end_pass();
}
