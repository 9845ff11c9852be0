#pragma once
#include <string>
#include <utility>
#include <vector>

// An extended M3U channel list, as IPTV providers hand them out, rewritten so
// that its HLS entries play through this server: text in, text out.

struct ChannelListRewrite {
  // Where the list was found: relative entries resolve against it.
  std::string list_url;
  // "http://host[:port]" of this server as the player reaches it.
  std::string server;
  // Parameters every rewritten entry carries, name and decoded value, in order.
  std::vector<std::pair<std::string, std::string>> carried;
};

// Every entry whose URL is http(s) with a path ending in ".m3u8" becomes this
// server's /stream URL for it; every other byte of `text` stays as it is.
// `#EXTVLCOPT:http-user-agent=` and `http-referrer=` lines give the entry
// below them a header= of their own, which replaces a carried header of that
// name. False, with `out` untouched, when `text` is not an extended M3U list.
bool rewrite_channel_list(const std::string& text, const ChannelListRewrite& how, std::string* out);

// The player-safe /stream URL: `url` and each parameter percent-encoded,
// "&startFrom=0" last so that the URL never ends in ".m3u8".
std::string stream_url_for(const std::string& server, const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& params);

// The path of an http(s) URL (query and fragment left out) ends in ".m3u8",
// without regard to case.
bool is_hls_entry(const std::string& url);
