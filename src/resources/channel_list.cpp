/*
 * Rewrites an M3U channel list so that each entry pointing to an HTTP(S) playlist ending in
 * ".m3u8" goes through this server's /stream endpoint instead, carrying the entry's URL and
 * parameters. rewrite_channel_list walks the text line by line. It collects headers from
 * "#EXTVLCOPT:" lines until the next entry, then merges them with the carried parameters in
 * entry_params and builds the new URL with stream_url_for. Every other line, and every entry that
 * is not such a playlist, is copied unchanged.
 */
#include "resources/channel_list.h"

#include <strings.h>

#include "common/log.h"
#include "common/text_utils.h"
#include "upstream/header.h"
#include "upstream/request_headers.h"
#include "upstream/url_resolve.h"

namespace {

const char kBom[] = "\xEF\xBB\xBF";
const char kMarker[] = "#EXTM3U";
const char kVlcOption[] = "#EXTVLCOPT:";

constexpr size_t length(const char* s) { return std::char_traits<char>::length(s); }

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, length(prefix), prefix) == 0;
}

bool ends_with_nocase(const std::string& s, const char* suffix) {
  const size_t n = length(suffix);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

// "#EXTM3U", alone or with the list's attributes, after an optional byte
// order mark (common in lists saved by editors).
bool has_marker(const std::string& first_line) {
  size_t at = starts_with(first_line, kBom) ? length(kBom) : 0;
  if (first_line.compare(at, length(kMarker), kMarker) != 0) return false;
  at += length(kMarker);
  // Only a space, tab or CR may follow the marker, so "#EXTM3UX" is refused; CR is allowed because
  // lines are split on '\n' alone and CRLF lists keep it.
  return at == first_line.size() || first_line[at] == ' ' || first_line[at] == '\t' ||
         first_line[at] == '\r';
}

// The header an "#EXTVLCOPT:" line asks for on the next entry's requests.
bool option_header(const std::string& line, header* out) {
  // Only the two keys below become headers; e.g. "http-referrer= value" gives "Referer: value",
  // while any other key or a line without '=' is ignored.
  const std::string option = line.substr(length(kVlcOption));
  const size_t eq = option.find('=');
  if (eq == std::string::npos) return false;
  std::string key = option.substr(0, eq);
  trim(key);
  const char* name = nullptr;
  if (strcasecmp(key.c_str(), "http-user-agent") == 0) name = "User-Agent";
  if (strcasecmp(key.c_str(), "http-referrer") == 0) name = "Referer";
  if (name == nullptr) return false;
  if (!parse_request_header(std::string(name) + ": " + option.substr(eq + 1), out)) {
    LOG_ERR("channel list: #EXTVLCOPT " << key << " left out: not a valid header value");
    return false;
  }
  return true;
}

std::string header_name(const std::string& header_param) {
  std::string name = header_param.substr(0, header_param.find(':'));
  return trim(name);
}

// Unreserved characters stay as they are and every other byte becomes %XX in upper case, e.g.
// space gives "%20" and '/' gives "%2F".
std::string percent_encoded(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The parameters of one entry: the carried ones, less the headers the
// entry names itself, then the entry's own.
std::vector<std::pair<std::string, std::string>> entry_params(const ChannelListRewrite& how,
                                                              const std::vector<header>& own) {
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& p : how.carried) {
    bool replaced = false;
    if (p.first == "header")
      for (const header& h : own) replaced = replaced || strcasecmp(h.name.c_str(), header_name(p.second).c_str()) == 0;
    if (!replaced) params.push_back(p);
  }
  for (const header& h : own) params.emplace_back("header", h.name + ": " + h.value);
  return params;
}

}  // namespace

bool is_hls_entry(const std::string& url) {
  size_t at;
  if (strncasecmp(url.c_str(), "http://", 7) == 0)
    at = 7;
  else if (strncasecmp(url.c_str(), "https://", 8) == 0)
    at = 8;
  else
    return false;
  // Query and fragment are cut off before the suffix test, so "host/a.m3u8?x=1" counts; a slash
  // after the host is required, so a bare host never counts.
  const size_t end = url.find_first_of("?#", at);
  const std::string rest = url.substr(at, end == std::string::npos ? std::string::npos : end - at);
  const size_t slash = rest.find('/');
  return slash != std::string::npos && ends_with_nocase(rest.substr(slash), ".m3u8");
}

std::string stream_url_for(const std::string& server, const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& params) {
  std::string s = server + "/stream?url=" + percent_encoded(url);
  for (const auto& p : params) s += "&" + p.first + "=" + percent_encoded(p.second);
  return s + "&startFrom=0";
}

bool rewrite_channel_list(const std::string& text, const ChannelListRewrite& how, std::string* out) {
  // Only the first line is checked; text with no '\n' is tested as a whole.
  if (!has_marker(text.substr(0, text.find('\n')))) return false;
  std::string result;
  result.reserve(text.size() + text.size() / 2);
  std::vector<header> own;  // from the options above the next entry
  size_t entries = 0, rewritten = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    const size_t next = nl == std::string::npos ? text.size() : nl + 1;
    std::string line = text.substr(pos, next - pos);
    std::string content = line;
    trim(content);
    if (starts_with(content, kVlcOption)) {
      header h;
      // Options pile up in `own` until the next entry line, which uses them and clears them.
      if (option_header(content, &h)) own.push_back(h);
    } else if (!content.empty() && content[0] != '#') {
      ++entries;
      // Relative entries are resolved against the list's own URL before the test.
      const std::string url = resolve_url(how.list_url, content);
      if (is_hls_entry(url)) {
        ++rewritten;
        // The original line ending is kept: CRLF, LF, or none for a last line without a newline.
        const bool crlf = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
        line = stream_url_for(how.server, url, entry_params(how, own)) +
               (crlf ? "\r\n" : nl == std::string::npos ? "" : "\n");
      }
      // Cleared for every entry, rewritten or not, so options apply only to the entry directly
      // below them.
      own.clear();
    }
    result += line;
    pos = next;
  }
  LOG_OUT("channel list: " << rewritten << " of " << entries << " entries through this server");
  *out = std::move(result);
  return true;
}
