/*
 * Serves the channel-list rewrite. serve() collects the url and the carried audio, header and
 * timeline parameters, checks the url's host, fetches the list under a size cap, rewrites its HLS
 * entries against server_base(), and sends the result. Every failure is answered with a plain-text
 * 406 or 502 before any byte of the list goes out.
 */
#include "resources/resource_playlist.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <utility>

#include "common/log.h"
#include "common/platform.h"
#include "http/response.h"
#include "resources/channel_list.h"
#include "upstream/request_headers.h"
#include "upstream/request_target.h"
#include "upstream/ucurl.h"

namespace {

constexpr const char* kTypeList = "audio/x-mpegurl";
constexpr const char* kTypePlain = "plain/text";

// Letters, digits, "-._" and an optional ":port", or a bracketed IPv6
// literal: anything else in a Host header is not pasted into the reply.
bool plain_host(const std::string& h) {
  if (h.empty() || h.size() > 255) return false;
  size_t at = 0;
  if (h[0] == '[') {
    at = h.find(']');
    // The bracket must close with at least two characters inside: "[::]" passes, while "[]" and
    // "[:]" are refused.
    if (at == std::string::npos || at < 3) return false;
    for (size_t i = 1; i < at; ++i)
      if (!isxdigit(static_cast<unsigned char>(h[i])) && h[i] != ':' && h[i] != '.') return false;
    // at now points past ']', where only a ":port" may follow.
    ++at;
  } else {
    while (at < h.size() && (isalnum(static_cast<unsigned char>(h[at])) || h[at] == '-' ||
                             h[at] == '.' || h[at] == '_'))
      ++at;
    // A name needs at least one character before any port.
    if (at == 0) return false;
  }
  if (at == h.size()) return true;
  // The port part, colon included, is at most six bytes, so at most five digits. "tv.local:8080"
  // leaves ":8080", five bytes, which passes; a bare trailing ":" is refused.
  if (h[at] != ':' || at + 1 == h.size() || h.size() - at > 6) return false;
  for (size_t i = at + 1; i < h.size(); ++i)
    if (!isdigit(static_cast<unsigned char>(h[i]))) return false;
  return true;
}

// The address the request arrived on, as a URL's authority.
std::string local_authority(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  // If the socket's own address can't be read, the loopback address is used, without a port.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "127.0.0.1";
  char text[INET6_ADDRSTRLEN] = {0};
  if (a.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    const std::string port = std::to_string(ntohs(in6->sin6_port));
    // An IPv4 client on a dual-stack socket shows up as a mapped IPv6 address. Its last four bytes
    // are printed as plain IPv4, so the authority needs no brackets.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
      return std::string(text) + ":" + port;
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + port;
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
  inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
}

void send_all(int fd, const std::string& body) {
  struct timeval tv {};
  // The time-out bounds each blocking send, so a player that stops reading frees the thread once a
  // send has waited kSendTimeoutS seconds.
  tv.tv_sec = ResourcePlaylist::kSendTimeoutS;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  for (size_t at = 0; at < body.size();) {
    const ssize_t n = platform::send_no_signal(fd, body.data() + at, body.size() - at);
    // Zero or an error, a time-out included, ends the reply where it stands; the 200 head is
    // already out, so no error status can follow.
    if (n <= 0) {
      LOG_ERR("channel list: player gone after " << at << " of " << body.size() << " bytes");
      return;
    }
    at += static_cast<size_t>(n);
  }
}

}  // namespace

ResourcePlaylist::ResourcePlaylist(int fd, const std::vector<Param>& params, std::string host)
    : fd(fd), params(params), host(std::move(host)) {}

std::string ResourcePlaylist::server_base() const {
  return "http://" + (plain_host(host) ? host : local_authority(fd));
}

void ResourcePlaylist::serve() {
  const std::string* url = nullptr;
  ChannelListRewrite how;
  UCurl curl;
  for (const Param& p : params) {
    // Only the first url parameter counts; later ones are ignored.
    if (p.name == "url" && url == nullptr) url = &p.value;
    // Only audio, header and timeline are carried into each rewritten entry. A header is also
    // checked and added to the fetch of the list itself.
    if (p.name != "audio" && p.name != "header" && p.name != "timeline") continue;
    if (p.name == "header") {
      header h;
      if (!parse_request_header(p.value, &h)) {
        // One malformed header refuses the whole request before anything is fetched.
        Response(fd, 406, "Invalid header parameter", kTypePlain).send();
        return;
      }
      curl.request_headers.push_back(h);
    }
    how.carried.emplace_back(p.name, p.value);
  }
  if (url == nullptr) {
    Response(fd, 406, "Invalid Request", kTypePlain).send();
    return;
  }
  // The url appears in the log only in this encoded form.
  const std::string shown = encode_target_bytes(*url);
  if (!url_host_acceptable(*url)) {
    LOG_ERR("refused url parameter: " << shown);
    Response(fd, 406, "Invalid url parameter", kTypePlain).send();
    return;
  }
  std::string text;
  if (!curl.get(*url, &text, kMaxList)) {
    // A list over kMaxList bytes is answered with 406; any other fetch failure is answered with
    // 502.
    if (curl.body_too_large) {
      LOG_ERR("channel list larger than " << kMaxList << " bytes: " << shown);
      Response(fd, 406, "Invalid channel list", kTypePlain).send();
    } else {
      LOG_ERR("channel list unavailable: " << shown);
      Response(fd, 502, "Channel list unavailable", kTypePlain).send();
    }
    return;
  }
  // Relative entries resolve against the URL the fetch reports as effective, not necessarily the
  // one asked for.
  how.list_url = curl.effective_url;
  how.server = server_base();
  std::string list;
  if (!rewrite_channel_list(text, how, &list)) {
    LOG_ERR("not a channel list: " << shown);
    Response(fd, 406, "Invalid channel list", kTypePlain).send();
    return;
  }
  // The head goes out only once the rewrite has succeeded, so each error above can still send its
  // own status.
  Response(fd, 200, "OK", kTypeList).send();
  send_all(fd, list);
}
