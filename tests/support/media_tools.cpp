/*
 * Builds and inspects test media by running the ffmpeg and ffprobe binaries as child processes
 * through ServerProcess::run, each run bounded in time. make_hls_source turns an HlsSourceSpec
 * into one ffmpeg command line that writes a master playlist and one directory per variant.
 * read_media_playlist parses one of those directories back, and make_packed_audio rewrites its TS
 * audio segments as ID3-tagged ADTS. packet_hashes, packet_data and first_difference compare
 * streams packet by packet, while probe_media and decode_errors check what a file holds and
 * whether it decodes. Errors come back as strings, where empty means success.
 */
#include "support/media_tools.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/server_process.h"

namespace fs = std::filesystem;

namespace {

// Each tool run is bounded, so a stuck encoder fails the test instead of hanging it.
constexpr int kToolTimeoutMs = 120000;

// Strips trailing carriage returns and spaces, so playlists with CRLF endings parse the same as
// ones with LF endings.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// ID3v2 syncsafe integer: 7 bits per byte, most significant byte first, top bit of each byte
// clear, so 28 bits fit in four bytes. Example: 300 = 2*128 + 44 gives the bytes 00 00 02 2C.
std::string syncsafe(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 3; i >= 0; --i) {
    s[i] = static_cast<char>(v & 0x7f);
    v >>= 7;
  }
  return s;
}

// Output of ffprobe, or "" with `err` set.
std::string ffprobe(const std::vector<std::string>& args, std::string* err) {
  std::vector<std::string> all = {"-v", "error"};
  all.insert(all.end(), args.begin(), args.end());
  const ProcessResult r = ServerProcess::run(kFfprobeBinary, all, kToolTimeoutMs);
  // A failure is reported through err, but whatever ffprobe printed is still returned.
  if (!r.exited || r.status != 0) *err = "ffprobe failed: " + r.err;
  return r.out;
}

}  // namespace

bool media_tools_available() {
  return access(kFfmpegBinary, X_OK) == 0 && access(kFfprobeBinary, X_OK) == 0;
}

ScratchDir::ScratchDir() {
  char tmpl[] = "/tmp/sp-media-XXXXXX";
  // mkdtemp replaces the X's in tmpl in place; an empty path marks failure and makes the
  // destructor skip removal.
  path = mkdtemp(tmpl) ? tmpl : "";
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  if (!path.empty()) fs::remove_all(path, ec);
}

std::string file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened yields an empty string.
  s << f.rdbuf();
  return s.str();
}

void put_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string run_ffmpeg(const std::vector<std::string>& args) {
  // -y overwrites existing outputs, and -nostdin keeps ffmpeg from reading the test's standard
  // input.
  std::vector<std::string> all = {"-v", "error", "-nostdin", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  const ProcessResult r = ServerProcess::run(kFfmpegBinary, all, kToolTimeoutMs);
  if (!r.exited || r.status != 0) return "ffmpeg failed: " + r.err;
  return "";
}

std::string make_player_vod(const std::string& dir) {
  return run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=6", "-f", "lavfi", "-i",
                     "sine=frequency=440:duration=6", "-c:v", "libx264", "-g", "50", "-pix_fmt", "yuv420p",
                     "-c:a", "aac", "-b:a", "64k", "-f", "hls", "-hls_time", "2", "-hls_list_size", "0",
                     "-hls_playlist_type", "vod", "-hls_segment_filename", dir + "/seg%03d.ts",
                     dir + "/index.m3u8"});
}

std::string make_hls_source(const std::string& dir, const HlsSourceSpec& spec) {
  const std::string secs = std::to_string(spec.seconds);
  std::vector<std::string> a = {
      "-f", "lavfi", "-i", "testsrc=size=" + spec.video_size + ":rate=25:duration=" + secs};
  for (const auto& au : spec.audio) {
    a.insert(a.end(), {"-f", "lavfi", "-i",
                       "sine=frequency=" + std::to_string(au.tone) +
                           ":sample_rate=48000:duration=" + secs});
  }
  // Video input 0 is mapped once per variant, the main one plus each extra size, and all are
  // encoded from the same test source.
  const size_t videos = 1 + spec.more_video.size();
  for (size_t i = 0; i < videos; ++i) a.insert(a.end(), {"-map", "0:v"});
  for (size_t i = 0; i < spec.audio.size(); ++i)
    a.insert(a.end(), {"-map", std::to_string(i + 1) + ":a"});
  // Keyframe interval in frames at 25 fps: 2-second segments give 50. Setting keyint_min to the
  // same value and disabling scene-cut keyframes puts a keyframe at exactly that spacing, so every
  // segment starts on one.
  const std::string gop = std::to_string(25 * spec.segment_seconds);
  a.push_back("-c:v");
  a.insert(a.end(), spec.video_codec.begin(), spec.video_codec.end());
  a.insert(a.end(), {"-g", gop, "-keyint_min", gop,
                     "-sc_threshold", "0", "-b:v:0", spec.video_bitrate});
  // Builds the -var_stream_map value: each audio rendition named after its directory, then the
  // main video as "video", then each extra variant, all in agroup aud. With the defaults it reads
  // "a:0,agroup:aud,language:en,name:aud v:0,agroup:aud,name:video".
  std::string map;
  for (size_t i = 0; i < spec.audio.size(); ++i) {
    map += "a:" + std::to_string(i) + ",agroup:aud,language:" + spec.audio[i].language +
           ",name:" + spec.audio[i].name + " ";
  }
  map += "v:0,agroup:aud,name:video";
  for (size_t i = 0; i < spec.more_video.size(); ++i) {
    const auto& v = spec.more_video[i];
    const std::string n = std::to_string(i + 1);
    // Extra variant n gets its own size and bitrate; variant 0 keeps the input size and the
    // bitrate set above.
    a.insert(a.end(), {"-s:v:" + n, v.size, "-b:v:" + n, v.bitrate});
    map += " v:" + n + ",agroup:aud,name:" + v.name;
  }
  // -output_ts_offset shifts every timestamp by start_seconds, so with the default the output
  // clocks begin at 10 s instead of 0.
  a.insert(a.end(), {"-c:a", "aac", "-b:a", "64k", "-output_ts_offset",
                     std::to_string(spec.start_seconds), "-f", "hls", "-hls_time",
                     std::to_string(spec.segment_seconds), "-hls_list_size", "0"});
  if (!spec.playlist_type.empty()) a.insert(a.end(), {"-hls_playlist_type", spec.playlist_type});
  const bool fmp4 = spec.kind == SegmentKind::fmp4;
  if (fmp4)
    a.insert(a.end(), {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4"});
  a.insert(a.end(), {"-var_stream_map", map, "-master_pl_name", "master.m3u8",
                     "-hls_segment_filename",
                     dir + "/%v/seg%03d." + (fmp4 ? "m4s" : "ts"), dir + "/%v/index.m3u8"});
  return run_ffmpeg(a);
}

MediaPlaylistFiles read_media_playlist(const std::string& dir) {
  MediaPlaylistFiles p;
  p.dir = dir;
  std::istringstream in(file_bytes(dir + "/index.m3u8"));
  std::string line;
  const std::string map_tag = "#EXT-X-MAP:URI=\"";
  while (std::getline(in, line)) {
    line = trimmed(line);
    // The init path runs from just after the opening quote to the next quote, and URI must be the
    // tag's first attribute for the prefix to match.
    if (line.compare(0, map_tag.size(), map_tag) == 0) {
      p.init = dir + "/" + line.substr(map_tag.size(), line.find('"', map_tag.size()) - map_tag.size());
    } else if (line.compare(0, 8, "#EXTINF:") == 0) {
      // strtod reads the leading number and stops at the comma that comes before the optional
      // title.
      p.durations.push_back(strtod(line.c_str() + 8, nullptr));
    } else if (!line.empty() && line[0] != '#') {
      p.segments.push_back(dir + "/" + line);
    }
  }
  return p;
}

std::string id3_timestamp_tag(int64_t ts90k) {
  // The PRIV body is the owner string with its terminating NUL, followed by the timestamp as 8
  // big-endian bytes.
  std::string owner = "com.apple.streaming.transportStreamTimestamp";
  owner.push_back('\0');
  std::string value(8, '\0');
  for (int i = 7; i >= 0; --i) {
    value[i] = static_cast<char>(ts90k & 0xff);
    ts90k >>= 8;
  }
  const std::string body = owner + value;
  // Frame layout: the ID, the syncsafe body size, two zero flag bytes, then the body. The tag
  // header is "ID3", version 4.0, no flags, then the syncsafe size of everything after its 10
  // bytes.
  const std::string frame = "PRIV" + syncsafe(static_cast<uint32_t>(body.size())) +
                            std::string(2, '\0') + body;
  return std::string("ID3\x04\x00\x00", 6) + syncsafe(static_cast<uint32_t>(frame.size())) + frame;
}

std::string make_packed_audio(const MediaPlaylistFiles& ts_audio, const std::string& dir,
                              std::vector<std::string>* segments) {
  fs::create_directories(dir);
  for (size_t i = 0; i < ts_audio.segments.size(); ++i) {
    std::string err;
    // Asks only for the first audio packet's pts, as bare CSV, in the stream's time base.
    const std::string first = ffprobe({"-select_streams", "a:0", "-show_entries", "packet=pts",
                                       "-of", "csv=p=0", "-read_intervals", "%+#1",
                                       ts_audio.segments[i]},
                                      &err);
    if (!err.empty()) return err;
    char name[32];
    snprintf(name, sizeof name, "/seg%03zu.aac", i);
    const std::string raw = dir + name + ".raw";
    // The audio is first copied unchanged into ADTS in a temporary .raw file, which is then
    // prefixed with the tag and removed.
    err = run_ffmpeg({"-i", ts_audio.segments[i], "-map", "0:a", "-c", "copy", "-f", "adts", raw});
    if (!err.empty()) return err;
    // strtoll stops at the trailing newline of ffprobe's output.
    put_file(dir + name, id3_timestamp_tag(strtoll(first.c_str(), nullptr, 10)) + file_bytes(raw));
    fs::remove(raw);
    segments->push_back(dir + name);
  }
  return "";
}

std::vector<std::string> packet_hashes(const std::string& file, const std::string& map) {
  const ProcessResult r = ServerProcess::run(
      kFfmpegBinary,
      {"-v", "error", "-nostdin", "-copyts", "-i", file, "-map", map, "-c", "copy", "-f",
       "framemd5", "-"},
      kToolTimeoutMs);
  std::vector<std::string> lines;
  for (const std::string& l : split_lines(r.out)) {
    if (l.empty() || l[0] == '#') continue;
    // Side data after the hash marks where a PES began: the muxer's choice.
    size_t end = 0;
    // Keeps the first six comma-separated fields (stream, dts, pts, duration, size, hash) by
    // finding the sixth comma; a line with fewer commas stays whole because find returns npos.
    for (int field = 0; field < 6 && end != std::string::npos; ++field)
      end = l.find(',', end == 0 ? 0 : end + 1);
    lines.push_back(l.substr(0, end));
  }
  return lines;
}

std::string first_difference(const std::vector<std::string>& got,
                             const std::vector<std::string>& want) {
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
    if (got[i] != want[i])
      return "line " + std::to_string(i) + ": got \"" + got[i] + "\", want \"" + want[i] + "\"";
  }
  // Lists that match as far as both go but differ in length report their counts instead.
  if (got.size() != want.size())
    return std::to_string(got.size()) + " lines, want " + std::to_string(want.size());
  return "";
}

std::vector<std::string> packet_data(const std::vector<std::string>& lines) {
  std::vector<std::string> d;
  for (const std::string& l : lines) {
    // The last two fields are size and hash, so everything after the second-to-last comma is kept;
    // a line with one comma or none is kept whole.
    const size_t hash = l.rfind(',');
    const size_t size = hash == std::string::npos ? hash : l.rfind(',', hash - 1);
    d.push_back(size == std::string::npos ? l : l.substr(size + 1));
  }
  return d;
}

ProbeResult probe_media(const std::string& file) {
  ProbeResult p;
  const std::string out = ffprobe(
      {"-show_entries", "stream=codec_type,start_time:format=duration", file}, &p.error);
  std::string type;
  bool in_program = false;  // streams are listed again under their program
  for (const std::string& l : split_lines(out)) {
    // The program flag is updated before the '=' check, so the [PROGRAM] markers, which have no
    // '=', only toggle state.
    if (l == "[PROGRAM]" || l == "[/PROGRAM]") in_program = l == "[PROGRAM]";
    const size_t eq = l.find('=');
    if (in_program) continue;
    if (eq == std::string::npos) continue;
    const std::string k = l.substr(0, eq), v = l.substr(eq + 1);
    if (k == "codec_type") {
      type = v;
      // Counts streams by type. A start time is taken only for the first stream of each type,
      // which relies on codec_type coming before start_time within a stream section.
      p.video += v == "video";
      p.audio += v == "audio";
    } else if (k == "start_time" && type == "video" && p.video == 1) {
      p.video_start = strtod(v.c_str(), nullptr);
    } else if (k == "start_time" && type == "audio" && p.audio == 1) {
      p.audio_start = strtod(v.c_str(), nullptr);
    } else if (k == "duration") {
      p.duration = strtod(v.c_str(), nullptr);
    }
  }
  return p;
}

std::string decode_errors(const std::string& file) {
  const ProcessResult r = ServerProcess::run(
      kFfmpegBinary, {"-v", "error", "-nostdin", "-i", file, "-f", "null", "-"}, kToolTimeoutMs);
  // A nonzero exit counts as failure; otherwise the error lines printed while decoding are
  // returned.
  if (!r.exited || r.status != 0) return "ffmpeg failed: " + r.err;
  return r.err;
}
