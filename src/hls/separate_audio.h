#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "hls/playlist.h"
#include "hls/playlist_types.h"
#include "remux/remux.h"
#include "upstream/ucurl.h"

// Where one of the two tracks stands.
struct TrackCursor {
  uint64_t last_seq = 0;
  bool delivered_any = false;  // last_seq names a delivered (or skipped) segment
  RecentDeliveries recent;
  // The packager has started its numbering afresh: a new timeline begins.
  bool restarted = false;
  // Where its next segment starts, in seconds on the video playlist's clock.
  double next_time = 0;
  InitSection map;  // the init section in force
  std::shared_ptr<const std::string> init;  // its bytes, shared by its segments
  std::string key, key_url;
  bool ended = false;  // its last segment has been handed over

  // Segment `c` is delivered, lost or skipped: the track goes on after it.
  void passed(const Chunk& c);
};

// The sound of a stream that comes from an audio rendition of its own: its
// media playlist, followed beside the variant's, and the remux that makes one
// stream of both.
class SeparateAudio {
 public:
  SeparateAudio(const MediaRendition& rendition, CBuffer* out, RemuxOptions options)
      : rendition(rendition), remux(out, options) {}

  MediaRendition rendition;
  std::unique_ptr<VariantPlaylist> playlist;
  UCurl curl;  // the rendition's segments have a connection of their own
  Remux remux;
  TrackCursor video, audio;
  bool aligned = false;  // the tracks' first segments are chosen
  uint32_t failed_refreshes = 0;
};
