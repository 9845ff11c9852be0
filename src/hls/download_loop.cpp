// One download pass: segments from the queue into the block buffer, with
// keys, retries and the speed statistics that drive selection.
#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "hls/hlsparser.h"
#include "observe/stream_record.h"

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

bool numbering_restarted(const std::deque<Chunk>& chunks, const RecentDeliveries& recent) {
  // A stale copy goes back too, but names segments just delivered under the
  // same numbers.
  return !std::any_of(chunks.begin(), chunks.end(), [&recent](const Chunk& c) {
    return std::find(recent.begin(), recent.end(), std::make_pair(c.seq, c.url)) != recent.end();
  });
}

bool MasterPlaylist::end_pass() {
  running.store(false, std::memory_order_release);
  return true;
}

void MasterPlaylist::mark_segment(const Chunk& c) {
  if (!segment_starts) return;
  const bool carries_init = !c.map.url.empty() && !c.map.same_bytes(current_map);
  segment_starts(c.seq, carries_init ? nullptr : current_init, carries_init);
}

void MasterPlaylist::delivered(const Chunk& c) {
  last_seq = c.seq;
  delivered_any = true;
  recent.emplace_back(c.seq, c.url);
  if (recent.size() > kRecentDelivered) recent.pop_front();
  if (c.last) {
#if !defined(SP_MACOS)
    LOG_OUT("last chunk - setting should_finish");
#endif
    should_finish = true;
    if (record) record->reached_end();
  }
}

bool MasterPlaylist::take_speed(int64_t got, double speed, uint64_t bandwidth) {
  stats->cbuff_size = buffer->size.load() >> 10;
  stats->selected_profile = bandwidth >> 10;
  // An empty segment says nothing about the link: its "speed" is 0 or
  // not a number, and either would switch variants for no reason.
  const uint64_t p = clamp_speed(speed);
  if (record) record->segment_delivered(got > 0 ? p : 0, bandwidth);
  if (got > 0) stats->last_chunk_speed = p;
  if (got > 0 && update_speed_stats(stats, p, bandwidth)) {
    refresh_countdown = 0;
    empty_reloads = 0;
    return true;
  }
  return false;
}

void MasterPlaylist::chunk_failed() {
  // A segment left behind because the stream is ending is not dropped.
  if (record && !should_finish.load()) record->segment_dropped();
  ++failed_chunks;
  if (failed_chunks > 3) {
    LOG_ERR("too many failed subsequent chunks. Finishing stream.");
    should_finish = true;
  }
}

bool MasterPlaylist::out_of_boundaries() {
  const uint64_t avg = stats->avg_speed;
  const uint64_t low = boundary_low >> 10;
  const uint64_t high = boundary_high >> 10;
  if (low > avg || above_boundary_high(avg)) {
    LOG_OUT("avg_speed out of boundaries! (" << avg << " " << low << " " << high << ")");
    refresh_countdown = 0;
    empty_reloads = 0;
    return true;
  }
  return false;
}

void MasterPlaylist::count_pass(bool active, uint32_t td) {
  if (active) {
    empty_reloads = 0;
    return;
  }
  ++empty_reloads;
  refresh_countdown = static_cast<int32_t>(td >> 2);
  if (empty_reloads > 5) {
    LOG_ERR("no new chunks in many playlist reloads");
    should_finish = true;
  }
}

int64_t MasterPlaylist::download_chunk(Chunk* c, uint64_t* from_byte, double& speed) {
  const uint64_t start = *from_byte;
  bool may_reload = true;
  for (int attempts = 4;;) {
    LOG_OUT("getting chunk from " << c->url);
    const uint64_t asked = *from_byte;
    refused = 0;
    const int64_t got = fetch_chunk(*c, from_byte, speed);
    if (record) record->segment_attempt(asked, got, curl.body_position);
    if (got != -1 || buffer->alloc_failed.load() || curl.url_refused) return got;
    LOG_ERR("chunk get from " << c->url << " FAILED");
    // An expired URL is not asked again: a fresh master names the segment anew.
    if (refused != 0 && may_reload && !should_finish.load()) {
      may_reload = reload_master(refused);
      if (may_reload && retake(c, variant_playlist.get())) {
        if (*from_byte == start) refetch_ts_segment(*c);
        continue;
      }
    }
    if (--attempts == 0 || should_finish.load()) return -1;
    nap(timing.retry_pause);
    LOG_ERR("retry chunk get from " << c->url << " starting from byte " << *from_byte);
  }
}

bool MasterPlaylist::fill_buffer() {
  if (separate_audio) return fill_two_tracks();
  std::deque<Chunk>& q = variant_playlist->chunks;
  const uint32_t td = variant_playlist->target_duration;
  uint64_t bandwidth = selected_variant->bandwidth;

  LOG_OUT("fill buffer for" << bandwidth);
  if (q.empty()) LOG_OUT("playlist chunks empty");
  if (should_finish.load()) LOG_OUT("playlist chunks - should_finish");
  const double first_countdown = td * 0.65;
  refresh_countdown = first_countdown >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(first_countdown);

  LOG_OUT("start from: " << startFrom);
  int64_t skip = startFrom;
  if (skip < 0) skip += static_cast<int64_t>(q.size());
  startFrom = 0;
  if (variant_playlist->renumbered) {
    variant_playlist->renumbered = false;
    if (delivered_any && numbering_restarted(q, recent)) {
      LOG_OUT("media sequence went back to " << variant_playlist->media_sequence
                                             << " - taking it as a new numbering");
      delivered_any = false;
      last_seq = 0;
      recent.clear();
      mark_boundary(tsfix::Boundary::RESTART);
      current_map = InitSection();  // a new run may bring a new one under the same name
      current_init.reset();
    }
  }
  LOG_OUT("searching for new chunks (last seq got " << last_seq << ")");

  int64_t i = 0;
  bool active = false;
  while (!q.empty() && !should_finish.load()) {
    Chunk c = q.front();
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
    if (c.gap) {
      // Announced as missing: asking for it would only fail.
      LOG_OUT("skipping gap chunk (seq " << c.seq << ") " << c.url);
      // What follows it starts where the gap ends, and a discontinuity on it is the next one's.
      mark_boundary(c.discontinuity ? tsfix::Boundary::DISCONTINUITY : tsfix::Boundary::HOLE);
      pending_skipped += c.duration;
      delivered(c);
      active = true;
      ++i;
      continue;
    }

    uint64_t from_byte = c.has_range ? c.range.offset : 0;
    double speed = 0;
    if (record) record->segment_begin();
    mark_segment(c);
    begin_ts_segment(c);
    const uint64_t start = from_byte;
    int64_t got = download_chunk(&c, &from_byte, speed);
    // Past the retries: the same segment from a copy of the variant or from
    // another source, continuing where the bytes broke off.
    for (size_t tried = 0; got == -1 && !should_finish.load() && !buffer->alloc_failed.load() &&
                           fail_over(&tried) && retake(&c, variant_playlist.get());) {
      bandwidth = selected_variant->bandwidth;
      if (from_byte == start) refetch_ts_segment(c);
      got = download_chunk(&c, &from_byte, speed);
    }
    curl.inspect_plaintext = nullptr;
    end_ts_segment(got != -1);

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
      delivered(c);
      if (take_speed(got, speed, bandwidth)) return end_pass();
    } else {
      chunk_failed();
    }

    if (out_of_boundaries()) return end_pass();
    active = true;
    ++i;
  }

  count_pass(active, td);
  return end_pass();
}
