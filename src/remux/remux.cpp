/*
 * Runs one thread per track that reads each segment through SegmentDemuxer and submits its
 * packets. Packets wait in the track's `waiting` deque until the Timeline `clock_` can map their
 * timestamps, then enter the Interleaver `order_`; write_ready_locked pops them in decode order
 * into the TsMuxer. The order, the clock, the muxer, the deques and the counters are guarded by
 * `m_`, while `stop_`, `failed_` and `refused_` are atomics read without it. start() launches the
 * threads; finish() or stop() joins them, and stop() also frees every packet still held.
 */
#include "remux/remux.h"

#include <algorithm>
#include <exception>

#include "common/log.h"
#include "common/platform.h"
#include "remux/id3_timestamp.h"
#include "remux/segment_demuxer.h"
#include "remux/ts_muxer.h"

namespace {

// Any track number other than video's is taken as audio.
AVMediaType media_type(int track) {
  return track == static_cast<int>(RemuxTrack::video) ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
}

const char* name_of(int track) { return remux_track_name(static_cast<RemuxTrack>(track)); }

void release(HeldPacket& h) { lav.av_packet_free(&h.packet); }

}  // namespace

const char* remux_track_name(RemuxTrack t) { return t == RemuxTrack::video ? "video" : "audio"; }

Remux::Remux(CBuffer* out, RemuxOptions options)
    : out_(out),
      hold_window_(options.hold_window),
      hold_bytes_(options.hold_bytes),
      probe_bytes_(options.probe_bytes),
      unparsed_video_(options.unparsed_video),
      order_(kRemuxTracks, options.hold_window, options.hold_bytes),
      clock_(kRemuxTracks, kTsLowestStart),
      mux_(libav_.loaded() ? new TsMuxer(out) : nullptr) {
  // Each input sees `stop_`, so stop() can end its blocking reads.
  for (auto& t : tracks_) t.reset(new Track(&stop_));
}

Remux::~Remux() { stop(); }

bool Remux::start() {
  // A second call does nothing and reports success.
  if (started_) return true;
  if (!mux_) {
    LOG_ERR("remux: the media libraries cannot be loaded: " << libav_.error());
    return false;
  }
  if (!mux_->error().empty()) {
    LOG_ERR("remux: " << mux_->error());
    return false;
  }
  int running = 0;
  try {
    for (; running < kRemuxTracks; ++running)
      tracks_[running]->thread = std::thread(do_remux_track, this, running);
  } catch (const std::system_error&) {
    // Thread creation threw partway: those already running are stopped, woken and joined, so none
    // outlives a failed start. For example, if the audio thread fails, `running` is 1 and only the
    // video thread is joined.
    stop_ = true;
    for (int i = 0; i < running; ++i) {
      tracks_[i]->input.wake();
      tracks_[i]->thread.join();
    }
    LOG_ERR("remux: cannot start its threads");
    return false;
  }
  started_ = true;
  return true;
}

CBuffer* Remux::begin_segment(RemuxTrack t, const SegmentStart& start) {
  const int track = static_cast<int>(t);
  {
    // From now on the track has packets on their way: the other waits for them.
    std::lock_guard<std::mutex> l(m_);
    // Counted down in track_loop once the segment is read; while above zero, the order keeps the
    // other track waiting for this one's packets.
    ++tracks_[track]->unread_segments;
    order_.set_reading(track, true);
  }
  return tracks_[track]->input.begin(start);
}

void Remux::end_segment(RemuxTrack t, bool complete) {
  tracks_[static_cast<int>(t)]->input.end(complete);
}

void Remux::end_track(RemuxTrack t) { tracks_[static_cast<int>(t)]->input.close(); }

void Remux::feed(RemuxTrack t, const char* data, size_t n) {
  // begin_segment has handed out this same buffer; writing it again is ours.
  tracks_[static_cast<int>(t)]->input.buffer()->write(data, n);
}

void Remux::finish() {
  if (finished_) return;
  finished_ = true;
  // Closing the inputs lets each thread's next() return false, so the joins finish once every
  // segment has been read.
  for (auto& t : tracks_) t->input.close();
  for (auto& t : tracks_)
    if (t->thread.joinable()) t->thread.join();
  std::lock_guard<std::mutex> l(m_);
  // end_track_locked only ends the order of tracks not already ended, so tracks that ended in
  // their own threads are not ended twice there.
  for (int i = 0; i < kRemuxTracks; ++i) end_track_locked(i);
  write_ready_locked();
  if (!mux_) return;
  mux_->finish();
  // The exchange makes sure only one error line is logged, whichever path fails first.
  if (!mux_->error().empty() && !failed_.exchange(true)) LOG_ERR("remux: " << mux_->error());
}

void Remux::stop() {
  stop_ = true;
  for (auto& t : tracks_) {
    // The wake releases a thread blocked waiting for bytes, so the join cannot hang.
    t->input.wake();
    if (t->thread.joinable()) t->thread.join();
  }
  // A later finish() then does nothing, so no trailer is written for an abandoned stream.
  finished_ = true;
  std::lock_guard<std::mutex> l(m_);
  for (HeldPacket& h : order_.take_all()) release(h);
  for (auto& t : tracks_) {
    for (auto& w : t->waiting)
      if (w.packet) lav.av_packet_free(&w.packet);
    t->waiting.clear();
    t->waiting_bytes = 0;
  }
  waiting_bytes_ = 0;
}

bool Remux::waits_for(RemuxTrack t) const {
  const int track = static_cast<int>(t);
  std::lock_guard<std::mutex> l(m_);
  // A refused or ended track never holds the other back.
  if (refused_[track] || order_.ended(track)) return false;
  auto has_packets = [this](int i) {
    return !tracks_[i]->waiting.empty() || order_.has_packets(i);
  };
  // Example: video has packets queued and audio has none and has not ended, so waits_for(audio) is
  // true and waits_for(video) is false.
  if (has_packets(track)) return false;
  for (int i = 0; i < kRemuxTracks; ++i)
    if (i != track && has_packets(i)) return true;
  return false;
}

uint64_t Remux::unread_bytes(RemuxTrack t) const {
  return tracks_[static_cast<int>(t)]->input.pending();
}

uint64_t Remux::held_bytes() const {
  // Read without `m_`: the atomic is refreshed at the end of each write_ready_locked.
  uint64_t n = waiting_bytes_;
  for (const auto& t : tracks_) n += t->input.pending();
  return n;
}

RemuxTrackCounters Remux::counters(RemuxTrack t) const {
  std::lock_guard<std::mutex> l(m_);
  return tracks_[static_cast<int>(t)]->counters;
}

void do_remux_track(Remux* remux, int track) {
  platform::lower_thread_priority(30);
  remux->run_track(track);
}

void Remux::run_track(int track) noexcept {
  try {
    track_loop(track);
    return;
  } catch (const std::exception& e) {
    fail_track(track, e.what());
  } catch (...) {
    fail_track(track, "unknown exception");
  }
}

void Remux::fail_track(int track, const char* why) noexcept {
  // The flag first: the line itself may fail when memory is exhausted.
  failed_ = true;
  try {
    LOG_ERR("remux: " << name_of(track) << " thread failed: " << why << " - the stream ends");
  } catch (...) {
  }
}

void Remux::track_loop(int track) {
  SegmentInput& in = tracks_[track]->input;
  SegmentStart start;
  // The loop ends when next() returns false; the track is then ended so the order stops waiting
  // for it.
  while (in.next(&start)) {
    // A refused track's segments are read past by next().
    if (!refused_[track]) {
      if (start.discontinuity) {
        // In line with the packets: those before it may still wait.
        std::lock_guard<std::mutex> l(m_);
        // A null entry queues the discontinuity behind packets still waiting, so the clock applies
        // it in stream order.
        tracks_[track]->waiting.push_back(Track::Waiting{nullptr, false, false, 0});
        map_waiting_locked();
      }
      read_segment(track, start);
    }
    std::lock_guard<std::mutex> l(m_);
    Track& t = *tracks_[track];
    ++t.counters.segments;
    // With no more segments handed over, the order stops holding the other track for this one.
    order_.set_reading(track, --t.unread_segments > 0);
    write_ready_locked();
  }
  std::lock_guard<std::mutex> l(m_);
  end_track_locked(track);
  write_ready_locked();
}

void Remux::read_segment(int track, const SegmentStart& start) {
  SegmentInput& in = tracks_[track]->input;
  // Packed audio: an ID3 tag in front names the time of the first sample.
  int64_t tag_time = kNoTimestamp;
  bool packed = false;
  // If the bytes are not an ID3 header, unread() gives them back so the demuxer sees the segment
  // whole.
  const std::string head = in.read_up_to(kId3HeaderSize);
  const size_t tag_len =
      id3_tag_length(reinterpret_cast<const uint8_t*>(head.data()), head.size());
  if (tag_len > kMaxId3Tag) {
    LOG_ERR("remux: ID3 tag of " << tag_len << " bytes refused");
    return;  // next() reads past the rest of the segment
  }
  if (tag_len > 0) {
    packed = true;
    // The header is already read, so only the remaining `tag_len - head.size()` bytes are fetched
    // to complete the tag.
    const int64_t ts = id3_transport_timestamp(head + in.read_up_to(tag_len - head.size()));
    if (ts >= 0) tag_time = ts;
  } else {
    in.unread(head);
  }

  SegmentDemuxer demux(&in, start.init, probe_bytes_);
  std::string why;
  bool declared;
  {
    std::lock_guard<std::mutex> l(m_);
    // Until declare() has given the track an output stream, the demuxer is asked for full
    // parameters.
    declared = tracks_[track]->stream >= 0;
  }
  if (unparsed_video_) demux.allow_unparsed();
  if (!demux.open(media_type(track), !declared, tracks_[track]->format, &why)) {
    if (!stop_) LOG_ERR("remux: " << name_of(track) << " segment skipped: " << why);
    return;
  }
  tracks_[track]->format = demux.format();
  if (!declared && !declare(track, demux)) return;
  const Track& tr = *tracks_[track];
  demux.set_timing(tr.timing.get(), AVRational{tr.frame_rate.num, tr.frame_rate.den});
  // The muxer's stream is fixed at declaration, so a segment with another codec cannot join it.
  if (demux.params()->codec_id != tracks_[track]->codec) {
    LOG_ERR("remux: " << name_of(track) << " segment skipped: its codec "
                      << lav.avcodec_get_name(demux.params()->codec_id) << " is not the stream's "
                      << lav.avcodec_get_name(static_cast<AVCodecID>(tracks_[track]->codec)));
    return;
  }

  // Each packet waits for the next: when the segment turns out cut off, its
  // last packet may be too and is dropped.
  AvPacketPtr pkt(lav.av_packet_alloc());
  AvPacketPtr held;
  // Only the picture's segment starts are places for a joiner.
  bool first = track == static_cast<int>(RemuxTrack::video);
  int64_t shift = kNoTimestamp;
  const bool wraps = demux.wraps() || packed;
  while (pkt && demux.read(pkt.get())) {
    if (packed) {
      // Packed audio counts from zero in each segment; the tag's time moves
      // it onto the source clock. Without a tag it follows what came before.
      if (tag_time == kNoTimestamp) {
        pkt->dts = pkt->pts = AV_NOPTS_VALUE;
      } else {
        // The shift comes from the first packet and applies to the whole segment. Example: tag
        // time 900000 and first dts 0 give a shift of 900000, so a packet at dts 1920 becomes
        // 901920.
        if (shift == kNoTimestamp) {
          if (pkt->dts == AV_NOPTS_VALUE && pkt->pts == AV_NOPTS_VALUE) pkt->dts = 0;
          shift = tag_time - (pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts);
        }
        if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += shift;
        if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += shift;
      }
    }
    // Packets go out one behind, so the segment's last packet is still in hand when reading stops.
    if (held) {
      submit(track, wraps, held.release(), first, start.seq);
      first = false;
    }
    held = std::move(pkt);
    pkt.reset(lav.av_packet_alloc());
  }
  if (demux.unparsed()) {
    std::lock_guard<std::mutex> l(m_);
    ++tracks_[track]->counters.unparsed;
  }
  if (!held) return;
  // The last packet goes out only if the segment arrived whole or the stream is stopping;
  // otherwise it may be truncated and is counted as dropped.
  if (in.complete() || stop_) {
    submit(track, wraps, held.release(), first, start.seq);
  } else {
    std::lock_guard<std::mutex> l(m_);
    ++tracks_[track]->counters.dropped;
  }
}

bool Remux::declare(int track, const SegmentDemuxer& demux) {
  const AVCodecParameters* par = demux.params();
  std::lock_guard<std::mutex> l(m_);
  std::string why;
  const int index = mux_->add_stream(par, track, &why);
  // On refusal, ending the track under the lock releases any packets of the other track that were
  // waiting on it.
  if (index < 0) {
    LOG_ERR("remux: " << name_of(track) << " track refused: " << why
                      << "; the stream goes on without it");
    refused_[track] = true;
    end_track_locked(track);
    write_ready_locked();
    return false;
  }
  Track& t = *tracks_[track];
  t.stream = index;
  t.codec = par->codec_id;
  // This copy survives the demuxer and is passed to later segments' set_timing, so their frame
  // durations come from the declared stream.
  t.timing.reset(lav.avcodec_parameters_alloc(), AvParamsFree());
  if (t.timing) lav.avcodec_parameters_copy(t.timing.get(), par);
  t.frame_rate.num = demux.frame_rate().num;
  t.frame_rate.den = demux.frame_rate().den;
  return true;
}

void Remux::submit(int track, bool wraps, AVPacket* pkt, bool starts, uint64_t seq) {
  std::lock_guard<std::mutex> l(m_);
  Track& t = *tracks_[track];
  // A refused track's remaining packets are freed and counted as dropped, never queued.
  if (refused_[track]) {
    ++t.counters.dropped;
    lav.av_packet_free(&pkt);
    return;
  }
  t.waiting.push_back(Track::Waiting{pkt, wraps, starts, seq});
  t.waiting_bytes += static_cast<size_t>(pkt->size);
  map_waiting_locked();
  write_ready_locked();
}

void Remux::map_waiting_locked() {
  // A second round runs only after decide_all() has forced the clock's open decisions.
  for (int round = 0; round < 2; ++round) {
    bool moved = true;
    // Passes repeat until nothing moves, because mapping one track's packet can let the clock
    // place the other track's.
    while (moved) {
      moved = false;
      for (int track = 0; track < kRemuxTracks; ++track) {
        Track& t = *tracks_[track];
        while (!t.waiting.empty()) {
          const Track::Waiting w = t.waiting.front();
          AVPacket* pkt = w.packet;
          if (!pkt) {
            clock_.discontinuity(track);
            t.waiting.pop_front();
            moved = true;
            continue;
          }
          int64_t dts = pkt->dts == AV_NOPTS_VALUE ? kNoTimestamp : pkt->dts;
          int64_t pts = pkt->pts == AV_NOPTS_VALUE ? kNoTimestamp : pkt->pts;
          const Timeline::Result r =
              clock_.map(track, w.wraps, &dts, &pts, pkt->duration);
          // WAIT stops this track at its front entry; skipping it would break the track's order.
          if (r == Timeline::WAIT) break;
          t.waiting.pop_front();
          t.waiting_bytes -= static_cast<size_t>(pkt->size);
          moved = true;
          // The start mark passes to the next packet kept, so a dropped first packet does not lose
          // the segment's start.
          if (w.starts) {
            t.carried_start = true;
            t.carried_seq = w.seq;
          }
          if (r == Timeline::DROPPED) {
            ++t.counters.dropped;
            lav.av_packet_free(&pkt);
            continue;
          }
          pkt->dts = dts;
          pkt->pts = pts;
          HeldPacket h;
          h.track = track;
          h.dts = dts;
          h.bytes = static_cast<size_t>(pkt->size);
          h.packet = pkt;
          h.starts_segment = t.carried_start;
          h.seq = t.carried_seq;
          t.carried_start = false;
          order_.push(h);
        }
      }
    }
    // A track that has not shown up within the window is not waited for.
    bool overdue = false;
    for (const auto& tp : tracks_) {
      const Track& t = *tp;
      // A discontinuity marker at either end has no dts, so such a track is not checked.
      if (t.waiting.empty() || !t.waiting.front().packet || !t.waiting.back().packet) continue;
      const int64_t first = t.waiting.front().packet->dts, last = t.waiting.back().packet->dts;
      overdue = overdue || t.waiting_bytes > hold_bytes_ ||
                (first != AV_NOPTS_VALUE && last != AV_NOPTS_VALUE && last - first > hold_window_);
    }
    if (!overdue) break;
    clock_.decide_all();
  }
}

void Remux::end_track_locked(int track) {
  // Ending the clock's track may settle what the other track waits for, so the waiting packets are
  // mapped again before the order is ended.
  clock_.end_track(track);
  map_waiting_locked();
  if (!order_.ended(track)) order_.end_track(track);
}

bool Remux::write_locked(const HeldPacket& h, int stream) {
  // A plain write unless both callbacks are set and the wanted callback says yes for this segment
  // start.
  if (!h.starts_segment || !segment_marks || !segment_marks_wanted || !segment_marks_wanted())
    return mux_->write(h.packet, stream);
  bool marked = false;
  const bool ok = mux_->write_segment_start(h.packet, stream, [&] { segment_marks(h.seq); }, &marked);
  // The write succeeded but the callback was not run before the packet, so this start cannot serve
  // as a mark.
  if (ok && !marked) LOG_ERR("remux: no tables before the start of video segment " << h.seq);
  return ok;
}

void Remux::write_ready_locked() {
  HeldPacket h;
  bool wrote = false;
  while (order_.pop(&h)) {
    Track& t = *tracks_[h.track];
    // After a failure, packets are still popped and released so nothing piles up, and the error is
    // logged once.
    if (!failed_ && write_locked(h, t.stream)) {
      ++t.counters.packets;
      wrote = true;
    } else if (!failed_.exchange(true)) {
      LOG_ERR("remux: " << mux_->error());
    }
    release(h);
  }
  // The muxer is flushed only when something was written.
  if (wrote) mux_->flush();
  size_t n = order_.held_bytes();
  for (const auto& t : tracks_) n += t->waiting_bytes;
  waiting_bytes_ = n;
}
