#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "remux/remux.h"
#include "support/media_tools.h"

// The segments of one track, as the engine would download them.
struct TrackFiles {
  std::string init;
  std::vector<std::string> segments;
  std::vector<double> durations;
};

TrackFiles track_of(const MediaPlaylistFiles& p);
// The track's init section and segments back to back.
std::string concat(const TrackFiles& t);

// One segment as the engine hands it over.
struct Feed {
  RemuxTrack track;
  std::string bytes;
  std::string init;
  bool discontinuity = false;
  bool complete = true;
  uint64_t seq = 0;
};

// Both tracks in presentation order, audio first when two segments start
// together, as the engine downloads them.
std::vector<Feed> presentation_order(const TrackFiles& video, const TrackFiles& audio);

struct Remuxed {
  std::string stream;
  bool accepts_audio = true;
  // Segment starts told, as (offset in the stream, media sequence number).
  std::vector<std::pair<uint64_t, uint64_t>> marks;
  RemuxTrackCounters video;
};

// Hands the segments to a remux, each in pieces, and returns the stream;
// with `marking`, as for a channel.
Remuxed remux_feeds(const std::vector<Feed>& feeds, bool marking = false,
                    RemuxOptions options = RemuxOptions());

std::string remux_tracks(const TrackFiles& video, const TrackFiles& audio);
