#include "hls/playlist.h"

#include <sstream>
#include <utility>

#include "common/log.h"
#include "hls/attribute_list.h"
#include "http/text_utils.h"
#include "upstream/url_resolve.h"

namespace {

const char kStreamInf[] = "#EXT-X-STREAM-INF:";
const char kMediaSequence[] = "#EXT-X-MEDIA-SEQUENCE:";
const char kTargetDuration[] = "#EXT-X-TARGETDURATION:";
const char kKey[] = "#EXT-X-KEY:";
const char kEndList[] = "#EXT-X-ENDLIST";

constexpr size_t length(const char* s) { return std::char_traits<char>::length(s); }

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, length(prefix), prefix) == 0;
}

// Feeds the lines after the first to `f(raw, trimmed)`, the way getline on a
// string stream splits them, skipping blank ones. The first line must be the
// m3u marker. False when it is not, or as soon as `f` returns false.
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
    std::string t = line;
    if (trim(t).empty()) continue;
    if (!f(line, t)) return false;
  }
  return true;
}

struct KeyLine {
  std::string uri;
  std::string iv;
};

KeyLine parse_key_line(const std::string& line) {
  const AttributeList attrs = parse_attribute_list(line, length(kKey));
  const std::string* uri = attrs.find("URI");
  KeyLine k;
  bool method_none = false;
  for (const auto& a : attrs.attrs) {
    if (a.first == "METHOD") method_none = a.second == "NONE";
    if (a.first == "IV") k.iv = parse_iv(a.second);
  }
  if (method_none || uri == nullptr) return KeyLine();
  k.uri = *uri;
  return k;
}

}  // namespace

bool parse_master_playlist(const std::string& text, const std::string& base,
                           ParsedMasterPlaylist* out) {
  uint64_t bandwidth = 0;
  return each_line(text, [&](const std::string& line, const std::string& t) {
    if (starts_with(line, kStreamInf)) {
      const size_t at = line.find("BANDWIDTH=");
      if (at == std::string::npos) {
        LOG_ERR("Variant does not specify bandwidth!");
        return false;
      }
      const size_t from = at + 10;
      const size_t comma = line.find(',', from);
      bandwidth = leading_u64(line.substr(from, comma == std::string::npos ? std::string::npos
                                                                             : comma - from));
    } else if (line[0] != '#') {
      PlaylistVariantDef v;
      v.bandwidth = bandwidth;
      v.url = resolve_url(base, t);
      out->variants.push_back(std::move(v));
    }
    return true;
  });
}

bool parse_media_playlist(const std::string& text, const std::string& base,
                          ParsedMediaPlaylist* out) {
  uint64_t seq = 0;
  std::string key_url;
  std::string iv;
  return each_line(text, [&](const std::string& line, const std::string& t) {
    if (starts_with(line, kMediaSequence)) {
      seq = leading_u64(line, length(kMediaSequence));
    } else if (starts_with(line, kTargetDuration)) {
      const uint64_t d = leading_u64(line, length(kTargetDuration));
      out->has_target_duration = true;
      out->target_duration = d > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(d);
    } else if (starts_with(line, kKey)) {
      KeyLine k = parse_key_line(line);
      key_url = k.uri.empty() ? std::string() : resolve_url(base, k.uri);
      iv = std::move(k.iv);
      LOG_OUT("key url: " << key_url);
    } else if (starts_with(line, kEndList)) {
      if (!out->chunks.empty()) out->chunks.back().last = true;
    } else if (line[0] != '#') {
      Chunk c;
      c.seq = seq++;
      c.url = resolve_url(base, t);
      c.key_url = key_url;
      if (!key_url.empty()) c.iv = iv;
      out->chunks.push_back(std::move(c));
    }
    return true;
  });
}
