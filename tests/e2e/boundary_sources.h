#pragma once
// Sources with boundaries, encoded by ffmpeg at test time into a directory
// that nginx serves.
#include <string>
#include <vector>

#include "e2e/realworld_support.h"

namespace boundary_sources {

using namespace realworld;

// A test picture and tone as an HLS directory `out` (index.m3u8, seg%d.ts of
// one second), the clock from `offset_s`, the elementary streams from PID `start_pid`.
inline std::string encode(const std::string& out, const std::string& size, int seconds, int tone, int offset_s,
                          const std::string& start_pid = "0x100") {
  fs::create_directories(out);
  const std::string d = std::to_string(seconds);
  const ProcessResult r = ServerProcess::run(
      kFfmpeg,
      {"-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25:duration=" + d, "-f",
       "lavfi", "-i", "sine=frequency=" + std::to_string(tone) + ":sample_rate=48000:duration=" + d, "-c:v",
       "libx264", "-preset", "ultrafast", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-pix_fmt",
       "yuv420p", "-c:a", "aac", "-b:a", "64k", "-output_ts_offset", std::to_string(offset_s), "-f", "hls",
       "-hls_time", "1", "-hls_list_size", "0", "-hls_playlist_type", "vod", "-hls_segment_options",
       "mpegts_start_pid=" + start_pid, "-hls_segment_filename", out + "/seg%d.ts", out + "/index.m3u8"},
      120000);
  return r.exited && r.status == 0 ? "" : "ffmpeg: " + r.err;
}

// A media playlist of entries: segment paths relative to it, or tags.
inline std::string playlist(const std::vector<std::string>& entries, bool ended) {
  std::string t = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (const std::string& e : entries) t += e[0] == '#' ? e + "\n" : "#EXTINF:1.000000,\n" + e + "\n";
  if (ended) t += "#EXT-X-ENDLIST\n";
  return t;
}

// The segments of `entries` back to back, as the server sent them before it mended joins.
inline std::string concat(const std::string& root, const std::vector<std::string>& entries) {
  std::string all;
  for (const std::string& e : entries)
    if (e[0] != '#') all += read_file(root + "/" + e);
  return all;
}

// The ad break: content 640x360 from 10 s, two ad segments 320x180 from zero
// with another tone and other PIDs, the content again. `root`/index.m3u8.
inline std::vector<std::string> make_ad_break(const std::string& root, std::string* error) {
  *error = encode(root + "/content", "640x360", 6, 440, 10);
  if (error->empty()) *error = encode(root + "/ad", "320x180", 2, 880, 0, "0x200");
  const std::vector<std::string> entries = {"content/seg0.ts", "content/seg1.ts", "content/seg2.ts",
                                            "#EXT-X-DISCONTINUITY", "ad/seg0.ts", "ad/seg1.ts",
                                            "#EXT-X-DISCONTINUITY", "content/seg3.ts", "content/seg4.ts",
                                            "content/seg5.ts"};
  write_file(root + "/index.m3u8", playlist(entries, true));
  return entries;
}

}  // namespace boundary_sources
