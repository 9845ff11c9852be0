/*
 * Turns downloaded track files into segment feeds and pushes them through a Remux, returning what
 * it wrote. presentation_order interleaves the two tracks by segment start time. remux_feeds
 * starts the remux, writes each feed in fixed-size pieces between begin_segment and end_segment,
 * then ends both tracks and calls finish before draining the output buffer. remux_tracks chains
 * the two with default options.
 */
#include "support/remux_feed.h"

#include <algorithm>
#include <tuple>

#include "buffer/cbuffer.h"
#include "support/buffer_drain.h"

TrackFiles track_of(const MediaPlaylistFiles& p) { return {p.init, p.segments, p.durations}; }

std::string concat(const TrackFiles& t) {
  std::string all = t.init.empty() ? "" : file_bytes(t.init);
  for (const std::string& s : t.segments) all += file_bytes(s);
  return all;
}

// Entries are (start time, negated track index, segment index), and track index 0 is video.
// Ascending order puts audio before video when starts tie: at 0 seconds, (0, -1, 0) sorts before
// (0, 0, 0).
std::vector<Feed> presentation_order(const TrackFiles& video, const TrackFiles& audio) {
  std::vector<std::tuple<double, int, size_t>> order;
  for (int t = 0; t < kRemuxTracks; ++t) {
    const TrackFiles& files = t == 0 ? video : audio;
    double at = 0;
    for (size_t i = 0; i < files.segments.size(); ++i) {
      order.emplace_back(at, -t, i);
      // Start times are running sums, so durations needs an entry for every segment.
      at += files.durations[i];
    }
  }
  std::sort(order.begin(), order.end());
  std::vector<Feed> feeds;
  for (const auto& o : order) {
    const auto t = static_cast<RemuxTrack>(-std::get<1>(o));
    const TrackFiles& files = t == RemuxTrack::video ? video : audio;
    Feed f{t, file_bytes(files.segments[std::get<2>(o)]), ""};
    f.seq = std::get<2>(o);
    // Every feed of a track carries that track's whole init section, when it has one.
    if (!files.init.empty()) f.init = file_bytes(files.init);
    feeds.push_back(f);
  }
  return feeds;
}

Remuxed remux_feeds(const std::vector<Feed>& feeds, bool marking, RemuxOptions options) {
  CBuffer out;
  Remuxed r;
  {
    Remux remux(&out, options);
    if (marking) {
      remux.segment_marks_wanted = [] { return true; };
      // Each mark pairs the output bytes committed when the remux reports a segment start with
      // that segment's seq.
      remux.segment_marks = [&](uint64_t seq) { r.marks.emplace_back(out.committed_total.load(), seq); };
    }
    // A failed start returns the default result with an empty stream.
    if (!remux.start()) return r;
    for (const Feed& f : feeds) {
      SegmentStart start;
      if (!f.init.empty()) start.init = std::make_shared<const std::string>(f.init);
      start.discontinuity = f.discontinuity;
      start.seq = f.seq;
      CBuffer* in = remux.begin_segment(f.track, start);
      // Pieces of 7001 bytes: a 15000-byte segment goes in as 7001, 7001 and 998.
      for (size_t at = 0; at < f.bytes.size(); at += 7001)
        in->write(f.bytes.data() + at, std::min<size_t>(7001, f.bytes.size() - at));
      remux.end_segment(f.track, f.complete);
    }
    // Both tracks are ended even when one of them had no feeds.
    remux.end_track(RemuxTrack::video);
    remux.end_track(RemuxTrack::audio);
    remux.finish();
    r.accepts_audio = remux.accepts(RemuxTrack::audio);
    r.video = remux.counters(RemuxTrack::video);
  }
  r.stream = drain(out);
  return r;
}

std::string remux_tracks(const TrackFiles& video, const TrackFiles& audio) {
  return remux_feeds(presentation_order(video, audio)).stream;
}

