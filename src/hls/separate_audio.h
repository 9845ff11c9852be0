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
  // Where its next segment starts, in seconds on the video playlist's clock.
  double next_time = 0;
  InitSection map;   // the init section in force
  std::string init;  // its bytes
  std::string key, key_url;
  bool ended = false;  // its last segment has been handed over
};

// The sound of a stream that comes from an audio rendition of its own: its
// media playlist, followed beside the variant's, and the remux that makes one
// stream of both.
class SeparateAudio {
 public:
  SeparateAudio(const MediaRendition& rendition, CBuffer* out)
      : rendition(rendition), remux(out) {}

  MediaRendition rendition;
  std::unique_ptr<VariantPlaylist> playlist;
  UCurl curl;  // the rendition's segments have a connection of their own
  Remux remux;
  TrackCursor video, audio;
  bool aligned = false;  // the tracks' first segments are chosen
  uint32_t failed_refreshes = 0;
};
