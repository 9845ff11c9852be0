#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Media made and inspected with ffmpeg and ffprobe at test time.

constexpr const char* kFfmpegBinary = "/usr/bin/ffmpeg";
constexpr const char* kFfprobeBinary = "/usr/bin/ffprobe";
bool media_tools_available();

// A fresh directory under /tmp, removed with everything in it.
struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path;
};

std::string file_bytes(const std::string& path);
void put_file(const std::string& path, const std::string& bytes);

// Segment containers of a source.
enum class SegmentKind { ts, fmp4 };

// What ffmpeg's HLS muxer is asked to make: a video variant and audio
// renditions with playlists of their own, one tone per rendition.
struct HlsSourceSpec {
  SegmentKind kind = SegmentKind::ts;
  int seconds = 6;
  int segment_seconds = 2;
  std::string video_size = "320x180";
  std::string video_bitrate = "300k";
  // The video encoder and its options (the GOP is one segment long).
  std::vector<std::string> video_codec = {"libx264", "-preset", "ultrafast"};
  // Per rendition: name (also its directory), language and tone in Hz.
  struct Audio {
    std::string name;
    std::string language;
    int tone;
  };
  std::vector<Audio> audio = {{"aud", "en", 440}};
  // Extra directories of video variants at other sizes: (name, size, bitrate).
  struct Variant {
    std::string name;
    std::string size;
    std::string bitrate;
  };
  std::vector<Variant> more_video;
  // Where the source's clock starts (seconds), so that copied timestamps
  // cannot pass for ones the muxer made up.
  int start_seconds = 10;
  // Playlist type: "vod", or "" for a playlist without it (live-like).
  std::string playlist_type = "vod";
};

// One media playlist as the test reads it.
struct MediaPlaylistFiles {
  std::string dir;                   // directory of the playlist
  std::string init;                  // path of the EXT-X-MAP init section, if any
  std::vector<std::string> segments;  // paths, in order
  std::vector<double> durations;     // EXTINF, seconds
};

// Makes the source under `dir`: `dir`/master.m3u8, the video variant in
// `dir`/video/ (and `more_video` beside it), each rendition in `dir`/<name>/.
// "" or what went wrong.
std::string make_hls_source(const std::string& dir, const HlsSourceSpec& spec);
// Reads `dir`/index.m3u8 as ffmpeg writes it.
MediaPlaylistFiles read_media_playlist(const std::string& dir);

// Packed audio: each TS audio segment rewritten as raw ADTS behind an ID3 tag
// that carries its first timestamp, as `dir`/seg%03d.aac. "" or what went wrong.
std::string make_packed_audio(const MediaPlaylistFiles& ts_audio, const std::string& dir,
                              std::vector<std::string>* segments);
// An ID3v2.4 tag with the transport-stream timestamp private frame.
std::string id3_timestamp_tag(int64_t ts90k);

// `ffmpeg -map <map> -c copy -f framemd5` of a file: one line per packet
// (stream, dts, pts, duration, size, hash), comments and side data left out.
std::vector<std::string> packet_hashes(const std::string& file, const std::string& map);
// "" when both lists are equal, else where they first differ.
std::string first_difference(const std::vector<std::string>& got,
                             const std::vector<std::string>& want);
// The size and hash columns of those lines: the packets' bytes without their times.
std::vector<std::string> packet_data(const std::vector<std::string>& lines);

struct ProbeResult {
  int video = 0;
  int audio = 0;
  double video_start = 0;  // seconds
  double audio_start = 0;
  double duration = 0;
  std::string error;
};
ProbeResult probe_media(const std::string& file);

// ffmpeg decodes the whole file; its error lines (empty when clean).
std::string decode_errors(const std::string& file);

// Runs ffmpeg with `args`; "" or its error output.
std::string run_ffmpeg(const std::vector<std::string>& args);

// A 6 s VOD in `dir` as players meet it: 320x180 H.264 at 25 frames a second
// with AAC sound, index.m3u8 over MPEG-TS segments of 2 s (seg000.ts ...).
// "" or ffmpeg's error output.
std::string make_player_vod(const std::string& dir);
