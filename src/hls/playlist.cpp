#include "hls/playlist.h"

#include <cstdlib>
#include <map>
#include <sstream>
#include <utility>

#include "common/log.h"
#include "common/text_utils.h"
#include "hls/attribute_list.h"
#include "upstream/url_resolve.h"

namespace {

const char kStreamInf[] = "#EXT-X-STREAM-INF:";
const char kMedia[] = "#EXT-X-MEDIA:";
const char kInf[] = "#EXTINF";
const char kMediaSequence[] = "#EXT-X-MEDIA-SEQUENCE:";
const char kDiscontinuitySequence[] = "#EXT-X-DISCONTINUITY-SEQUENCE:";
const char kTargetDuration[] = "#EXT-X-TARGETDURATION:";
const char kKey[] = "#EXT-X-KEY:";
const char kMap[] = "#EXT-X-MAP:";
const char kByteRange[] = "#EXT-X-BYTERANGE:";
const char kGap[] = "#EXT-X-GAP";
const char kEndList[] = "#EXT-X-ENDLIST";
const char kDiscontinuity[] = "#EXT-X-DISCONTINUITY";

constexpr size_t length(const char* s) { return std::char_traits<char>::length(s); }

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, length(prefix), prefix) == 0;
}

// Feeds the lines after the first, trimmed, to `f`, the way getline on a
// string stream splits them, skipping blank ones. The first line must be the
// m3u marker (a byte order mark in front of it is refused). False when it is
// not, or as soon as `f` returns false.
template <class F>
bool each_line(const std::string& text, F f) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line)) return true;
  if (trim(line) != "#EXTM3U") {
    LOG_ERR("This is not m3u playlist!");
    return false;
  }
  while (std::getline(in, line)) {
    if (trim(line).empty()) continue;
    if (!f(line)) return false;
  }
  return true;
}

std::string attr(const AttributeList& a, const char* name) {
  const std::string* v = a.find(name);
  return v == nullptr ? std::string() : *v;
}

// What a key line puts in force for the segments after it.
struct KeyState {
  std::string url;  // empty: not encrypted
  std::string iv;
  std::string undecryptable;  // why these segments cannot be decrypted
};

KeyState parse_key_line(const std::string& line, const std::string& base) {
  const AttributeList attrs = parse_attribute_list(line, length(kKey));
  KeyState k;
  std::string method;
  for (const auto& a : attrs.attrs) {
    if (a.first == "METHOD") method = a.second;
    if (a.first == "IV") k.iv = parse_iv(a.second);
  }
  if (method == "NONE") return KeyState();
  const std::string* uri = attrs.find("URI");
  if (uri != nullptr && !uri->empty()) k.url = resolve_url(base, *uri);
  const std::string format = attr(attrs, "KEYFORMAT");
  if (!method.empty() && method != "AES-128") {
    k.undecryptable = "METHOD=" + method;
  } else if (uri == nullptr) {
    // Nothing to decrypt with: taken as the end of encryption.
    return KeyState();
  } else if (!format.empty() && format != "identity") {
    k.undecryptable = "KEYFORMAT=" + format;
  }
  return k;
}

}  // namespace

bool parse_byte_range(const std::string& text, uint64_t* len, bool* has_offset, uint64_t* offset) {
  std::string t = text;
  trim(t);
  if (t.empty() || t[0] < '0' || t[0] > '9') return false;
  *len = leading_u64(t);
  const size_t at = t.find('@');
  *has_offset = at != std::string::npos;
  *offset = *has_offset ? leading_u64(t, at + 1) : 0;
  return true;
}

bool parse_master_playlist(const std::string& text, const std::string& base,
                           ParsedMasterPlaylist* out) {
  // A URL line takes the attributes of the nearest stream line above it.
  PlaylistVariantDef current;
  bool stream_inf = false;
  bool segments = false;
  const bool ok = each_line(text, [&](const std::string& line) {
    if (starts_with(line, kStreamInf)) {
      stream_inf = true;
      const AttributeList a = parse_attribute_list(line, length(kStreamInf));
      const std::string* bw = a.find("BANDWIDTH");
      if (bw == nullptr) {
        LOG_ERR("Variant does not specify bandwidth!");
        return false;
      }
      current = PlaylistVariantDef();
      current.bandwidth = leading_u64(*bw);
      current.average_bandwidth = leading_u64(attr(a, "AVERAGE-BANDWIDTH"));
      current.codecs = attr(a, "CODECS");
      current.resolution = attr(a, "RESOLUTION");
      current.audio = attr(a, "AUDIO");
      current.subtitles = attr(a, "SUBTITLES");
    } else if (starts_with(line, kMedia)) {
      const AttributeList a = parse_attribute_list(line, length(kMedia));
      MediaRendition m;
      m.type = attr(a, "TYPE");
      m.group_id = attr(a, "GROUP-ID");
      m.name = attr(a, "NAME");
      m.language = attr(a, "LANGUAGE");
      const std::string uri = attr(a, "URI");
      if (!uri.empty()) m.url = resolve_url(base, uri);
      m.is_default = attr(a, "DEFAULT") == "YES";
      m.autoselect = attr(a, "AUTOSELECT") == "YES";
      out->media.push_back(std::move(m));
    } else if (starts_with(line, kInf)) {
      segments = true;
    } else if (line[0] != '#') {
      PlaylistVariantDef v = current;
      v.url = resolve_url(base, line);
      out->variants.push_back(std::move(v));
    }
    return true;
  });
  if (segments && !stream_inf) {
    out->media_playlist = true;
    out->variants.clear();
  }
  return ok;
}

bool parse_media_playlist(const std::string& text, const std::string& base,
                          ParsedMediaPlaylist* out) {
  uint64_t seq = 0;
  KeyState key;
  // Key lines one after another are alternatives for the same segments (one
  // per key format): a usable one is not displaced by one that is not.
  bool usable_key_in_run = false;
  InitSection map;
  std::string map_undecryptable;
  bool gap = false;
  bool discontinuity = false;
  double duration = 0;
  bool ranged = false;
  bool range_has_offset = false;
  ByteRange range;
  // Where the last range of each URI ended: an omitted offset continues there.
  std::map<std::string, uint64_t> range_end;
  // The end tag may stand anywhere: segments below it still belong to the
  // playlist, and the final one of them is the last.
  bool ended = false;
  const bool ok = each_line(text, [&](const std::string& line) {
    if (starts_with(line, kMediaSequence)) {
      seq = leading_u64(line, length(kMediaSequence));
      if (out->chunks.empty()) out->media_sequence = seq;
    } else if (starts_with(line, kDiscontinuitySequence)) {
      out->discontinuity_sequence = leading_u64(line, length(kDiscontinuitySequence));
    } else if (starts_with(line, kTargetDuration)) {
      const uint64_t d = leading_u64(line, length(kTargetDuration));
      out->has_target_duration = true;
      out->target_duration = d > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(d);
    } else if (starts_with(line, kKey)) {
      KeyState k = parse_key_line(line, base);
      if (k.undecryptable.empty() || !usable_key_in_run) {
        LOG_OUT("key url: " << k.url);
        usable_key_in_run = usable_key_in_run || k.undecryptable.empty();
        key = std::move(k);
      }
    } else if (starts_with(line, kMap)) {
      const AttributeList a = parse_attribute_list(line, length(kMap));
      map = InitSection();
      const std::string uri = attr(a, "URI");
      if (!uri.empty()) map.url = resolve_url(base, uri);
      bool has_offset = false;
      map.has_range = parse_byte_range(attr(a, "BYTERANGE"), &map.range.length, &has_offset,
                                       &map.range.offset);
      map.key_url = key.url;
      if (!key.url.empty()) map.iv = key.iv;
      map_undecryptable = key.undecryptable;
    } else if (starts_with(line, kByteRange)) {
      ranged = parse_byte_range(line.substr(length(kByteRange)), &range.length,
                                &range_has_offset, &range.offset);
    } else if (starts_with(line, kGap)) {
      gap = true;
    } else if (line == kDiscontinuity) {
      discontinuity = true;
    } else if (starts_with(line, kInf) && line.size() > length(kInf) && line[length(kInf)] == ':') {
      duration = strtod(line.c_str() + length(kInf) + 1, nullptr);
      if (!(duration >= 0)) duration = 0;
    } else if (starts_with(line, kEndList)) {
      ended = true;
    } else if (line[0] != '#') {
      Chunk c;
      c.seq = seq++;
      c.url = resolve_url(base, line);
      c.key_url = key.url;
      if (!key.url.empty()) c.iv = key.iv;
      if (ranged) {
        c.has_range = true;
        c.range = range;
        if (!range_has_offset) c.range.offset = range_end[c.url];
        range_end[c.url] = c.range.offset + c.range.length;
      }
      c.map = map;
      c.gap = gap;
      c.duration = duration;
      c.discontinuity = discontinuity;
      const std::string& why = key.undecryptable.empty() ? map_undecryptable : key.undecryptable;
      if (out->undecryptable.empty() && !c.gap) out->undecryptable = why;
      out->chunks.push_back(std::move(c));
      usable_key_in_run = false;
      gap = false;
      discontinuity = false;
      duration = 0;
      ranged = false;
    }
    return true;
  });
  if (ended && !out->chunks.empty()) out->chunks.back().last = true;
  return ok;
}
